// Readable names for the cases of a parameterised test.
#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>

// A test name from a case's description (its field `what`): letters and digits, words joined
// by '_'.
template <class Case>
std::string name_of(const ::testing::TestParamInfo<Case>& param) {
    std::string name;
    for (const char* c = param.param.what; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            name += *c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}
