// SPDX-License-Identifier: MIT
// CRC-32C (the Castagnoli polynomial 0x1EDC6F41, bits reflected, register preset to all ones
// and inverted at the end): the check value of the optional trailer. The check value of the
// nine bytes "123456789" is 0xE3069283.
//
// Crc32c(crc, data, n) goes on from the CRC of the bytes before, 0 for none, as zlib's crc32
// does; Crc32cCombine gives the CRC of two pieces in a row from the CRCs of each, so that the
// slices of a large input are checked on the threads that code them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kipp {

// The CRC of the bytes before followed by data[0, n).
std::uint32_t Crc32c(std::uint32_t crc, const std::uint8_t* data, std::size_t n);

// The CRC of A followed by B, from crc_a = CRC of A, crc_b = CRC of B and B's length.
std::uint32_t Crc32cCombine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);
// The same by the plain rule, a loop over the bits of each factor, which Crc32cCombine uses
// where the processor has no carry-less multiplication; for tests.
std::uint32_t Crc32cCombineByLoop(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

// The ways Crc32c computes it, for tests and the benchmark: the table-driven loop that every
// machine runs; the processor's crc32 instruction, where HasCrc32cInstruction(); and folding
// with the 512-bit carry-less multiplication, where HasCrc32cFolding(), the fastest.
std::uint32_t Crc32cTable(std::uint32_t crc, const std::uint8_t* data, std::size_t n);
bool HasCrc32cInstruction();
// REQUIRES: HasCrc32cInstruction().
std::uint32_t Crc32cInstruction(std::uint32_t crc, const std::uint8_t* data, std::size_t n);
bool HasCrc32cFolding();
// REQUIRES: HasCrc32cFolding().
std::uint32_t Crc32cFolding(std::uint32_t crc, const std::uint8_t* data, std::size_t n);

}  // namespace kipp
