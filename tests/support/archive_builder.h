// SPDX-License-Identifier: MIT
// Crafting archives in tests from a readable description, damaged ones included.
//
//   std::string archive = ArchiveBuilder()
//                             .Entry('c', "0").Entry('a', "11").Entry('b', "10")
//                             .Input("aabbccc")
//                             .Build();
//
// gives the 9-byte header (magic, data bit count, count byte) and the bit stream: per entry the
// symbol in 8 bits, the length in 8 bits and the code in `length` bits, then the data bits, then
// zero fill bits up to the next byte. By default the data bit count is the number of data bits
// given and the count byte is the number of entries minus 1; both can be set to anything, and
// the file can be cut short or followed by more bytes.
//
// The bits are packed here by a plain bit writer of its own, most significant bit first, each
// byte filled from bit 7 down, so that archives do not depend on the program's bit stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kipp::test {

// Appends fields of 0 to 32 bits, highest bit first.
class BitWriter {
 public:
  void Put(std::uint32_t value, int width) {
    if (width < 0 || width > 32) throw std::invalid_argument("BitWriter: width out of range");
    for (int i = width - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1u) != 0);
  }
  // "0110": one bit per character, '0' or '1'; anything else (blanks, ') is skipped.
  void Put(std::string_view bits) {
    for (char c : bits) {
      if (c == '0' || c == '1') bits_.push_back(c == '1');
    }
  }
  void Append(const BitWriter& other) { bits_.insert(bits_.end(), other.bits_.begin(), other.bits_.end()); }

  std::size_t size() const { return bits_.size(); }

  // The bits packed into bytes, the last byte completed with zero bits.
  std::string Bytes() const {
    std::string bytes((bits_.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < bits_.size(); ++i) {
      if (bits_[i]) bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
    }
    return bytes;
  }

 private:
  std::vector<bool> bits_;
};

class ArchiveBuilder {
 public:
  struct TableEntry {
    std::uint8_t symbol;
    int length;          // written in 8 bits; values above 255 are cut to 8 bits
    std::uint32_t code;  // right-aligned; written in min(length, 32) bits
  };

  // The magic as it stands in the first bytes; any length (fewer than 4 makes a short header).
  ArchiveBuilder& Magic(std::string magic) {
    magic_ = std::move(magic);
    return *this;
  }

  // A table entry whose code has `length` bits, right-aligned in `code`.
  ArchiveBuilder& Entry(std::uint8_t symbol, int length, std::uint32_t code) {
    entries_.push_back({symbol, length, code});
    return *this;
  }
  // A table entry with its code written out: Entry('a', "110").
  ArchiveBuilder& Entry(std::uint8_t symbol, std::string_view code) {
    std::uint32_t value = 0;
    int length = 0;
    for (char c : code) {
      if (c != '0' && c != '1') continue;
      value = value << 1 | (c == '1' ? 1u : 0u);
      ++length;
    }
    return Entry(symbol, length, value);
  }

  // Data bits: the code of each byte of `input`, as the first entry with that symbol has it.
  ArchiveBuilder& Input(std::string_view input) {
    for (char c : input) {
      const TableEntry* entry = Find(static_cast<std::uint8_t>(c));
      if (entry == nullptr) throw std::invalid_argument("ArchiveBuilder: a byte with no table entry");
      data_.Put(entry->code, entry->length);
    }
    return *this;
  }
  // Data bits given as a field of `length` bits.
  ArchiveBuilder& Code(int length, std::uint32_t code) {
    data_.Put(code, length);
    return *this;
  }
  // Data bits written out: Bits("11 10 0").
  ArchiveBuilder& Bits(std::string_view bits) {
    data_.Put(bits);
    return *this;
  }

  // The header's data bit count; by default the number of data bits given.
  ArchiveBuilder& DataBits(std::uint32_t count) {
    data_bits_ = count;
    return *this;
  }
  // The header's count byte; by default the number of entries minus 1.
  ArchiveBuilder& CountByte(std::uint8_t value) {
    count_byte_ = value;
    return *this;
  }
  // Keeps only the first `bytes` bytes of the finished file.
  ArchiveBuilder& TruncateTo(std::size_t bytes) {
    truncate_to_ = bytes;
    return *this;
  }
  // Bytes after the fill bits.
  ArchiveBuilder& Trailing(std::string bytes) {
    trailing_ = std::move(bytes);
    return *this;
  }

  // Bits of the code table and of the data section as given (before any cut).
  std::size_t table_bits() const { return Table().size(); }
  std::size_t data_bits() const { return data_.size(); }
  // Offset of the byte that holds bit `bit` of the bit stream.
  static std::size_t ByteOfBit(std::size_t bit) { return 9 + bit / 8; }

  std::string Build() const {
    std::string bytes = magic_;
    std::uint32_t count = data_bits_.value_or(static_cast<std::uint32_t>(data_.size()));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(count >> (8 * i) & 0xFF));
    std::uint8_t count_byte = count_byte_.value_or(static_cast<std::uint8_t>(entries_.size() - 1));
    bytes.push_back(static_cast<char>(count_byte));
    BitWriter stream = Table();
    stream.Append(data_);
    bytes += stream.Bytes();
    bytes += trailing_;
    if (truncate_to_ && *truncate_to_ < bytes.size()) bytes.resize(*truncate_to_);
    return bytes;
  }

 private:
  const TableEntry* Find(std::uint8_t symbol) const {
    for (const TableEntry& entry : entries_) {
      if (entry.symbol == symbol) return &entry;
    }
    return nullptr;
  }

  BitWriter Table() const {
    BitWriter table;
    for (const TableEntry& entry : entries_) {
      table.Put(entry.symbol, 8);
      table.Put(static_cast<std::uint32_t>(entry.length) & 0xFF, 8);
      table.Put(entry.code, entry.length < 32 ? entry.length : 32);
    }
    return table;
  }

  std::string magic_ = "ZEPR";
  std::vector<TableEntry> entries_;
  BitWriter data_;
  std::optional<std::uint32_t> data_bits_;
  std::optional<std::uint8_t> count_byte_;
  std::optional<std::size_t> truncate_to_;
  std::string trailing_;
};

}  // namespace kipp::test
