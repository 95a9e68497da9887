/*
 * Checks Dictionary, a keyed list that keeps insertion order and compares keys exactly. It throws
 * clsError on a duplicate Add or a missing Remove, and, unlike Find, inserts a default item when
 * Item reads an absent key.
 */
#include "common/Dictionary.h"

#include <gtest/gtest.h>

using kestrova::Dictionary;

TEST(DictionaryTest, KeepsInsertionOrderAndExactKeys) {
    Dictionary<std::string> d;
    d.Add("b", "1");
    d.Add("a", "2");
    // "B" differs from "b" only in case and is still kept as a separate key.
    d.Add("B", "3");
    EXPECT_EQ(d.Keys(), (std::vector<std::string>{"b", "a", "B"}));
    EXPECT_THROW(d.Add("a", "x"), kestrova::clsError);
    d.SetItem("b", "changed"); // keeps its place
    d.SetItem("c", "new");     // appended
    EXPECT_EQ(d.Keys(), (std::vector<std::string>{"b", "a", "B", "c"}));
    EXPECT_EQ(d.Items(), (std::vector<std::string>{"changed", "2", "3", "new"}));
    d.Remove("a");
    EXPECT_THROW(d.Remove("a"), kestrova::clsError);
    EXPECT_EQ(d.Keys(), (std::vector<std::string>{"b", "B", "c"}));
}

TEST(DictionaryTest, ReadingAMissingItemInsertsItButFindDoesNot) {
    Dictionary<int> d;
    EXPECT_EQ(d.Find("x"), nullptr);
    EXPECT_EQ(d.Count(), 0u);
    EXPECT_EQ(d.Item("x"), 0);
    EXPECT_EQ(d.Count(), 1u);
    EXPECT_TRUE(d.Exists("x"));
    d.RemoveAll();
    EXPECT_EQ(d.Count(), 0u);
    EXPECT_FALSE(d.Exists("x"));
}
