// SPDX-License-Identifier: MIT
// Code tables and bit strings for the tests of the decoders of plain stretches (PlainDecoder,
// ParallelDecoder): tables as the decoder reads them, complete and damaged, with the lookup
// tables the decoder builds; data laid out so that the walk from a stretch's first cycle fails
// at a chosen bit; buffers that hold exactly the bytes a decode may read; and the definition of
// a run, one cycle after the other, to compare the decoders with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/archive.h"
#include "lib/decode/bulk_decoder.h"
#include "lib/decode/lookup_table.h"
#include "tests/support/bit_string.h"
#include "tests/support/random.h"

namespace kipp::test {

struct Entry {
  int length;
  std::uint32_t code;
};

// A code table as the decoder reads it, and the lookup tables the decoder builds from it.
class Tables {
 public:
  Tables(std::string name, const std::vector<Entry>& entries, SplitMix64& random) : name_(std::move(name)) {
    // Symbols in a random order, distinct while there are byte values left.
    std::vector<std::uint16_t> symbols(kSymbolCount);
    std::iota(symbols.begin(), symbols.end(), std::uint16_t{0});
    for (std::size_t i = symbols.size(); i > 1; --i)
      std::swap(symbols[i - 1], symbols[random.Below(static_cast<std::uint32_t>(i))]);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SYM_TABLE record;
      record.Symbol = symbols[i % symbols.size()];
      record.CodeLen = static_cast<std::int16_t>(entries[i].length);
      record.Code = static_cast<std::uint16_t>(entries[i].code);
      table_.push_back(record);
      clm_ = std::max(clm_, entries[i].length);
      if (entries[i].length > 0) step_ = std::gcd(step_, static_cast<unsigned>(entries[i].length));
    }
    lookup_.Build(table_.data(), static_cast<int>(table_.size()), clm_);
    bulk_.Build(table_.data(), clm_, lookup_);
    // A usable window is decided when every window that begins with its matched code gives
    // the same entry: its cycle stays the same whatever bits follow the code.
    decided_.assign(std::size_t{1} << clm_, false);
    for (std::uint32_t w = 0; w < (1u << clm_); ++w) {
      Match match = lookup_.Find(w);
      if (!PlainDecoder::Usable(match)) {
        failing_.push_back(w);
        continue;
      }
      std::uint32_t span = 1u << (clm_ - match.length);
      std::uint32_t first = w & ~(span - 1);
      if (w == first) {
        bool same = true;
        for (std::uint32_t v = first; v < first + span && same; ++v) {
          Match other = lookup_.Find(v);
          same = other.index == match.index && other.length == match.length;
        }
        for (std::uint32_t v = first; v < first + span; ++v) decided_[v] = same;
        if (same) decided_codes_.push_back(w);
      }
    }
  }
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  // Builds the bulk decoder's tables again with a first level of `index_bits` bits (0: as the
  // decoder chooses for long data).
  void UseIndexBits(int index_bits) { bulk_.Build(table_.data(), clm_, lookup_, ~std::uint64_t{0}, index_bits); }
  int index_bits() const { return bulk_.index_bits(); }

  const std::string& name() const { return name_; }
  int clm() const { return clm_; }
  // The greatest common divisor of the lengths above 0, as the decoder computes its step.
  unsigned step() const { return step_; }
  PlainDecoder plain() const { return PlainDecoder(bulk_, lookup_, table_.data(), clm_); }
  Match Find(std::uint32_t window) const { return lookup_.Find(window); }
  // Whether the cycle of a window decodes a byte whatever bits follow its code.
  bool Decided(std::uint32_t window) const { return decided_[window]; }
  // One window of clm bits for each code whose cycle is decided by the code alone.
  const std::vector<std::uint32_t>& decided_codes() const { return decided_codes_; }
  // Windows of clm bits whose cycle fails.
  const std::vector<std::uint32_t>& failing() const { return failing_; }

 private:
  std::string name_;
  std::vector<SYM_TABLE> table_;
  int clm_ = 0;
  unsigned step_ = 0;
  DecodeTable lookup_;
  BulkTable bulk_;
  std::vector<bool> decided_;
  std::vector<std::uint32_t> decided_codes_, failing_;
};

// Canonical codes for `counts[l]` codes of each length l, in a random table order.
inline std::vector<Entry> CanonicalCodes(const std::vector<int>& counts, SplitMix64& random) {
  std::vector<Entry> entries;
  std::uint32_t code = 0;
  for (std::size_t length = 1; length < counts.size(); ++length) {
    code <<= 1;
    for (int k = 0; k < counts[length]; ++k) entries.push_back({static_cast<int>(length), code++});
  }
  for (std::size_t i = entries.size(); i > 1; --i)
    std::swap(entries[i - 1], entries[random.Below(static_cast<std::uint32_t>(i))]);
  return entries;
}

// A complete prefix code of `count` codes of 1 to 16 bits: the leaves of a tree grown by
// splitting random leaves.
inline std::vector<Entry> GrownCode(int count, SplitMix64& random) {
  std::vector<Entry> leaves = {{1, 0}, {1, 1}};
  while (static_cast<int>(leaves.size()) < count) {
    std::size_t pick = random.Below(static_cast<std::uint32_t>(leaves.size()));
    if (leaves[pick].length >= 16) continue;
    Entry split = leaves[pick];
    leaves[pick] = {split.length + 1, split.code << 1};
    leaves.push_back({split.length + 1, split.code << 1 | 1});
  }
  return leaves;
}

// 0, 10, 110, ..., fifteen 1s then 0, sixteen 1s: lengths 1 to 16.
inline std::vector<Entry> UnaryCode() {
  std::vector<Entry> entries;
  for (int length = 1; length <= 16; ++length) entries.push_back({length, ((1u << length) - 1) & ~1u});
  entries.push_back({16, 0xFFFF});
  return entries;
}

// The data of a stretch.
struct Data {
  BitString bits;
  std::uint64_t t = 0;                 // the stretch's first cycle
  std::uint64_t stop = 0;              // its stop
  std::optional<std::uint64_t> fails;  // where the walk from t was made to fail
};

// The bits from t on as a walk from t sees them: each cycle of the walk before `fail_at` is
// made one that decodes a byte whatever bits follow its code (its code is replaced by such a one
// where it is not), so that what is written after it cannot change it; at the first cycle at or
// after `fail_at` the window is replaced by a failing one. Bits the walk does not reach stay
// random, so that guesses fail where the true sequence does not.
inline void Repair(const Tables& tables, SplitMix64& random, Data& data, std::optional<std::uint64_t> fail_at) {
  const int clm = tables.clm();
  std::uint64_t p = data.t;
  while (p < data.stop) {
    if (fail_at && p >= *fail_at) {
      if (tables.failing().empty()) break;
      data.bits.Set(p, tables.failing()[random.Below(static_cast<std::uint32_t>(tables.failing().size()))], clm);
      data.fails = p;
      return;
    }
    std::uint32_t window = data.bits.Field(p, clm);
    if (!tables.Decided(window)) {
      window = tables.decided_codes()[random.Below(static_cast<std::uint32_t>(tables.decided_codes().size()))];
      int length = tables.Find(window).length;
      data.bits.Set(p, window >> (clm - length), length);
    }
    p += static_cast<std::uint64_t>(tables.Find(window).length);
  }
}

// A buffer of exactly the bytes a decode of [t, stop) may read, the bits `offset` bits in.
struct Placed {
  std::unique_ptr<std::uint8_t[]> bytes;
  BitSpan span;
};

inline Placed Place(const BitString& bits, unsigned offset, std::uint64_t stop, int clm) {
  // The last window below the stop ends at bit stop - 1 + clm - 1.
  std::uint64_t last_bit = offset + stop + static_cast<std::uint64_t>(clm);
  std::size_t size = static_cast<std::size_t>(last_bit / 8 + 1 + 32);
  Placed placed{bits.Placed(offset, size), {}};
  placed.span = BitSpan{placed.bytes.get(), offset};
  return placed;
}

struct Outcome {
  std::string bytes;
  PlainRun run;
};

// The definition: one cycle after the other from t, each the entry of its window.
inline Outcome Walk(const PlainDecoder& plain, BitSpan bits, std::uint64_t t, std::uint64_t stop) {
  Outcome outcome;
  outcome.run.end = t;
  while (outcome.run.end < stop) {
    Match match = plain.Step(bits, outcome.run.end);
    if (!PlainDecoder::Usable(match)) {
      outcome.run.error = true;
      break;
    }
    outcome.bytes.push_back(static_cast<char>(plain.Byte(match)));
    outcome.run.last_start = outcome.run.end;
    ++outcome.run.cycles;
    outcome.run.end += static_cast<std::uint64_t>(match.length);
  }
  return outcome;
}

inline Outcome Sequential(const PlainDecoder& plain, BitSpan bits, std::uint64_t t, std::uint64_t stop) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(stop > t ? stop - t : 0) + 64);
  Outcome outcome;
  outcome.run = plain.Decode(bits, t, stop, out.data(), out.size());
  outcome.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outcome.run.cycles));
  return outcome;
}

// The first difference of two outcomes, or "".
inline std::string Difference(const Outcome& a, const Outcome& b) {
  std::string what;
  auto field = [&](const char* name, std::uint64_t x, std::uint64_t y) {
    if (x != y) what += std::string(" ") + name + " " + std::to_string(x) + " vs " + std::to_string(y) + ";";
  };
  field("end", a.run.end, b.run.end);
  field("cycles", a.run.cycles, b.run.cycles);
  field("error", a.run.error, b.run.error);
  // The last cycle's first bit is part of the result only when there is a cycle.
  if (a.run.cycles > 0 && b.run.cycles > 0) field("last_start", a.run.last_start, b.run.last_start);
  if (a.bytes != b.bytes) {
    std::size_t at = 0;
    while (at < a.bytes.size() && at < b.bytes.size() && a.bytes[at] == b.bytes[at]) ++at;
    what += " bytes differ from byte " + std::to_string(at) + " (" + std::to_string(a.bytes.size()) + " vs " +
            std::to_string(b.bytes.size()) + " bytes);";
  }
  return what;
}

// Whether a decode started at `begin` cannot fall into step: no cycle of the true sequence from
// t begins where the decode begins one within its first `window` bits. This serves only to show
// that a case reaches the path where a slice or a lane is decoded again.
inline bool OutOfStep(const PlainDecoder& plain, BitSpan bits, std::uint64_t t, std::uint64_t stop, std::uint64_t begin,
                      std::uint64_t end, std::uint64_t window) {
  std::uint64_t until = std::min(end, begin + window);
  std::vector<std::uint8_t> guessed(static_cast<std::size_t>(until - begin), 0);
  for (std::uint64_t p = begin; p < until;) {
    guessed[static_cast<std::size_t>(p - begin)] = 1;
    Match match = plain.Step(bits, p);
    if (!PlainDecoder::Usable(match)) break;
    p += static_cast<std::uint64_t>(match.length);
  }
  for (std::uint64_t p = t; p < until && p < stop;) {
    if (p >= begin && guessed[static_cast<std::size_t>(p - begin)] != 0) return false;
    Match match = plain.Step(bits, p);
    if (!PlainDecoder::Usable(match)) return false;
    p += static_cast<std::uint64_t>(match.length);
  }
  return begin < until;
}

// Damaged tables, built as the decoder reads them: the walk from t meets no failing cycle until
// the chosen bit, where it fails; bits it does not reach are random.
inline std::vector<std::unique_ptr<Tables>> DamagedTables(SplitMix64& random) {
  std::vector<std::unique_ptr<Tables>> codes;
  // Incomplete: windows that begin 111 begin no code.
  codes.push_back(std::make_unique<Tables>("incomplete", std::vector<Entry>{{1, 0}, {2, 2}, {3, 6}}, random));
  // Duplicates: the first in table order decodes.
  {
    std::vector<Entry> entries = GrownCode(30, random);
    entries.erase(entries.begin() + 3);  // some windows left without a code
    for (int i = 0; i < 10; ++i) entries.push_back(entries[random.Below(static_cast<std::uint32_t>(entries.size()))]);
    for (std::size_t i = entries.size(); i > 1; --i)
      std::swap(entries[i - 1], entries[random.Below(static_cast<std::uint32_t>(i))]);
    codes.push_back(std::make_unique<Tables>("duplicates", entries, random));
  }
  // Codes that begin others: the longest match decodes; with the longer codes of a grown code
  // partly removed, their beginnings decode what is left.
  {
    std::vector<Entry> grown = GrownCode(60, random), entries;
    for (const Entry& e : grown) {
      if (random.Chance(1, 3)) continue;
      entries.push_back(e);
      if (e.length > 2 && random.Chance(1, 3)) entries.push_back({e.length - 2, e.code >> 2});
    }
    codes.push_back(std::make_unique<Tables>("codes-that-begin-others", entries, random));
  }
  // Entries of length 0: every window that begins no other code matches one and fails.
  codes.push_back(std::make_unique<Tables>(
      "length-0", std::vector<Entry>{{0, 0}, {2, 0}, {2, 1}, {3, 4}, {0, 0}, {4, 10}}, random));
  // All of them, up to 16 bits.
  {
    std::vector<Entry> entries = GrownCode(200, random);
    entries.resize(150);
    entries.push_back({0, 0});
    for (int i = 0; i < 20; ++i) {
      Entry e = entries[random.Below(150)];
      entries.push_back(random.Chance(1, 2) || e.length < 2 ? e : Entry{e.length - 1, e.code >> 1});
    }
    codes.push_back(std::make_unique<Tables>("mixed-16", entries, random));
  }
  return codes;
}

}  // namespace kipp::test
