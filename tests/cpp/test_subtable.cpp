// Subtable path resolution and lexical normalisation.
#include <gtest/gtest.h>

#include <string>

#include "record/subtable.h"
#include "util/utf8.h"

namespace {

using qv::record::lexical_normalize;
using qv::record::resolve_subtable;

// Works on text alone. A ".." with nothing left to remove is dropped, for relative paths too:
// "a/../../b" gives "b". A relative path that cancels out becomes the empty string, not ".".
TEST(LexicalNormalize, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/a/b/../c/./d/", "/a/c/d"}, {"a/../../b", "b"}, {"/..", "/"},      {"./x", "x"},
      {"", ""},                     {"/", "/"},         {"//a//b/", "/a/b"}, {".", ""},
      {"a/./b/..", "a"},            {"../..", ""},      {"/a/../../..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(lexical_normalize(c.in), c.out) << c.in;
}

// One leading "./" places the path beside the parent, while "././" places it inside. A path that
// already starts with the parent's last name, such as "obs.ms/ANTENNA", does not get that name
// twice. A trailing slash on the parent changes nothing.
TEST(ResolveSubtable, Cases) {
  struct Case {
    const char* parent;
    const char* stored;
    const char* out;
  };
  const Case cases[] = {
      {"/data/obs.ms", "./cal.tab", "/data/cal.tab"},
      {"/data/obs.ms", "././SOURCE", "/data/obs.ms/SOURCE"},
      {"/data/obs.ms", "./././SOURCE", "/data/obs.ms/SOURCE"},
      {"/data/obs.ms", "../cal.tab", "/data/cal.tab"},
      {"/data/obs.ms", "ANTENNA", "/data/obs.ms/ANTENNA"},
      {"/data/obs.ms", "obs.ms/ANTENNA", "/data/obs.ms/ANTENNA"},
      {"/data/obs.ms", "/other/t.tab", "/other/t.tab"},
      {"/data/obs.ms", ".//other/t.tab", "/other/t.tab"},
      {"/data/obs.ms", "/other/../t.tab", "/t.tab"},
      {"/data/obs.ms", "", "/data/obs.ms"},
      {"/data/obs.ms", "../../../../x", "/x"},
      {"/data/obs.ms/", "./cal.tab", "/data/cal.tab"},
      {"/data/obs.ms/", "ANTENNA", "/data/obs.ms/ANTENNA"},
      {"/data/obs.ms/", "obs.ms/ANTENNA", "/data/obs.ms/ANTENNA"},
      {"obs.ms", "./cal.tab", "cal.tab"},
      {"obs.ms", "obs.ms/FIELD", "obs.ms/FIELD"},
      {"obs.ms", "FIELD", "obs.ms/FIELD"},
      {"/", "x", "/x"},
      {"/", "./x", "x"},
      {"/", "", "/"},
  };
  for (const Case& c : cases) {
    // The stored path is the first argument and the parent the second, the reverse of the struct's
    // order.
    EXPECT_EQ(resolve_subtable(c.stored, c.parent), c.out) << c.parent << " + " << c.stored;
  }
}

TEST(ResolveSubtable, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because a hex escape would otherwise take the following "b" as another
  // digit.
  EXPECT_EQ(resolve_subtable("a\xFF" "b", "/d"), "/d/a\xEF\xBF\xBD" "b");
  // A cut-short sequence is one maximal ill-formed part: one replacement.
  EXPECT_EQ(qv::utf8_lossy("x\xE2\x82"), "x\xEF\xBF\xBD");
  // C3 A9 is well formed and kept; C0 and 80 are each ill-formed alone, hence two replacements.
  EXPECT_EQ(qv::utf8_lossy("\xC3\xA9\xC0\x80"), "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
