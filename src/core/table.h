// Lookups in the small constant tables that map a file's codes to our parameters, so that
// one table serves reading and writing alike.
#pragma once

#include <cstddef>
#include <cstdint>

// The first row for which match holds, or null.
template <class Row, std::size_t N, class Match>
constexpr const Row* findrow(const Row (&table)[N], Match match)
{
    for (const Row& row : table) {
        if (match(row))
            return &row;
    }
    return nullptr;
}

// A file's code for a sample encoding and the size and style it stands for.
struct EncodingRow {
    std::uint32_t code;
    int size;
    int style;
};

template <std::size_t N>
constexpr const EncodingRow* rowbycode(const EncodingRow (&table)[N], std::uint32_t code)
{
    return findrow(table, [code](const EncodingRow& r) { return r.code == code; });
}
