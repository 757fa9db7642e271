// The tests' table of types must follow the program's format table, so that a new type
// joins every test that walks the table.
#include <gtest/gtest.h>

#include "driver/registry.h"
#include "support/support.h"

TEST(TypeTraits, OneRowForEveryFormatInItsOrderAndNames)
{
    std::vector<std::vector<std::string>> program;
    for (const FormatHandler* const* row = formattable; *row; ++row) {
        std::vector<std::string> names;
        for (const char* const* name = (*row)->names; *name; ++name)
            names.emplace_back(*name);
        program.push_back(names);
    }
    std::vector<std::vector<std::string>> tests;
    for (const TypeTraits& t : typetraits())
        tests.push_back(t.names);
    EXPECT_EQ(tests, program);
}
