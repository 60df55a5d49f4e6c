// "NAME=value" entries: split at the first '=', looked up by their whole name.
#include "launch/env_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/param_names.h"

namespace {

// One row of the lookup table. An empty `value` says that no entry is found, which is another
// result than finding an entry whose value is the empty string.
struct LookupCase {
    const char* what;
    std::vector<std::string> environment;
    const char* name;
    std::optional<std::string> value;
};

const LookupCase LOOKUP_CASES[] = {
    {"present", {"A=1", "PMI_FD=5"}, "PMI_FD", "5"},
    {"absent", {"A=1"}, "PMI_FD", std::nullopt},
    {"empty value", {"PMI_RANK="}, "PMI_RANK", ""},
    {"first of two", {"X=1", "X=2"}, "X", "1"},
    {"value holding an equals sign", {"OPTS=a=b"}, "OPTS", "a=b"},
    {"longer name is another", {"PMI_FDX=5", "PMI_FD=6"}, "PMI_FD", "6"},
    {"prefix of a name is another", {"PMI=5"}, "PMI_FD", std::nullopt},
    {"entry without equals sign", {"PMI_FD"}, "PMI_FD", std::nullopt},
};

class EnvValue : public ::testing::TestWithParam<LookupCase> {};

TEST_P(EnvValue, FindsTheFirstEntryOfTheName) {
    const LookupCase& c = GetParam();
    const auto value = env_value(c.environment, c.name);
    // Asserted before the values are compared: past this line both sides hold a value or neither
    // does, so `*c.value` below is read only where the row has one.
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (value) {
        EXPECT_EQ(std::string(*value), *c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EnvValue, ::testing::ValuesIn(LOOKUP_CASES), name_of<LookupCase>);

TEST(EnvEntry, SplitsAtTheFirstEqualsSign) {
    const auto entry = split_env_entry("LD_PRELOAD=a.so:b=c.so");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "LD_PRELOAD");
    EXPECT_EQ(entry->value, "a.so:b=c.so");
    EXPECT_FALSE(split_env_entry("no equals sign"));
    // The name has to be followed at once by '='. "PMI_IDX=3" merely begins with the name, and a
    // bare "PMI_ID" has no '=' at all, so neither is an entry of PMI_ID.
    EXPECT_TRUE(is_env_entry_of("PMI_ID=3", "PMI_ID"));
    EXPECT_FALSE(is_env_entry_of("PMI_IDX=3", "PMI_ID"));
    EXPECT_FALSE(is_env_entry_of("PMI_ID", "PMI_ID"));
}

}  // namespace
