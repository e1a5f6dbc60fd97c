// Fat binaries of device code made by hand, laid out as the toolkits'
// fatbinary writes them (scripts/fat_binary.py reads them): a 16-byte header
// (magic 0xba55ed50, version 1, header size 16, size of the entries), then
// each entry's header and 16 bytes standing for its code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::string little_endian(uint64_t value, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return s;
}

// Overwrites `bytes` bytes of s at `at` with value.
inline void put_little_endian(std::string& s, size_t at, uint64_t value, int bytes)
{
    s.replace(at, static_cast<size_t>(bytes), little_endian(value, bytes));
}

const std::string kFatBinaryMagic = little_endian(0xBA55ED50, 4);
const uint64_t kLinux64 = 0x11;  // flags: 64-bit code, Linux host

// One entry of a fat binary.
struct FatBinaryPiece {
    uint16_t kind;          // 1 PTX, 2 native code, 8 NVVM IR
    uint32_t arch;          // 75 for 7.5
    uint16_t major, minor;  // the code's version
    uint64_t flags;         // kLinux64, | 0x100000 for the a variant, 0x200000 for f
    uint32_t header_size = 64;
    uint16_t header_version = 0x0101;
};

inline std::string fat_binary_entry(const FatBinaryPiece& p)
{
    const uint64_t code_size = 16;
    std::string h = little_endian(p.kind, 2) + little_endian(p.header_version, 2) +
                    little_endian(p.header_size, 4) + little_endian(code_size, 8);
    h += little_endian(0, 8);                                    // 16
    h += little_endian(p.minor, 2) + little_endian(p.major, 2);  // 24
    h += little_endian(p.arch, 4);                               // 28
    h += little_endian(0, 8);                                    // 32
    h += little_endian(p.flags, 8);                              // 40
    h.resize(p.header_size, '\0');
    return h + std::string(code_size, 'c');
}

inline std::string fat_binary(const std::vector<FatBinaryPiece>& pieces)
{
    std::string entries;
    for (const FatBinaryPiece& p : pieces) entries += fat_binary_entry(p);
    return kFatBinaryMagic + little_endian(1, 2) + little_endian(16, 2) +
           little_endian(entries.size(), 8) + entries;
}
