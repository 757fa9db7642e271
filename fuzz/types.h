// The types the fuzz targets know, taken from the program's format table so that a new
// format joins every target: each row's first name, in the table's order.
#pragma once

#include <string>
#include <vector>

#include "driver/registry.h"

inline std::vector<std::string> fuzztypes()
{
    std::vector<std::string> types;
    for (const FormatHandler* const* row = formattable; *row; ++row)
        types.emplace_back((*row)->names[0]);
    return types;
}

// The rows with a reader of their own (sndr reads as sndt does): one reader target each.
inline std::vector<std::string> readertypes()
{
    std::vector<std::string> types;
    for (const FormatHandler* const* row = formattable; *row; ++row) {
        bool shared = false;
        for (const FormatHandler* const* before = formattable; before != row; ++before)
            shared = shared || (*before)->beginread == (*row)->beginread;
        if (!shared)
            types.emplace_back((*row)->names[0]);
    }
    return types;
}
