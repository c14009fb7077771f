// Memory and string helpers, hexadecimal and Base64 texts, the version text.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libstrata/Cstylecode.h"
#include "libstrata/memory.h"
#include "tests/strata/log_capture.h"

namespace {

// Returns a heap copy, made by passing no destination to xstrcpy. The functions under test edit or
// release their input, so they can't be given a literal. The caller must xfree the copy, or pass
// it to a function told to release it.
char* dup(const char* text) {
  return xstrcpy(nullptr, text);
}

// One row of the table: cut edits the text in place and n is the count of leading bytes to drop,
// usually the length of a tag.
struct CutCase {
  const char* name;
  void (*cut)(char*, int);
  const char* input;
  int n;
  const char* expected;
  const char* errorLine;  // nullptr: no error line
};

TEST(StrataText, CutFunctionsFollowTheirRules) {
  // With n = 25 the first 25 bytes of "Response payload length: 8" go and "8" is left. Preserve
  // and trim differ only in whether a final newline survives. The len in their error lines is the
  // length of the text, not n: the short preserve case passes 40, but its text has 25 bytes and
  // the line says 25.
  const CutCase cases[] = {
      {"preserve keeps the rest", cut_message_to_preserve_newline,
       "Response payload length: 8", 25, "8", nullptr},
      {"preserve keeps a trailing newline", cut_message_to_preserve_newline, "Tag: v\n", 5,
       "v\n", nullptr},
      {"preserve with n equal to the length", cut_message_to_preserve_newline, "abc", 3, "",
       nullptr},
      {"preserve of a short text", cut_message_to_preserve_newline, "Waittime: 5\nxxxxxxxxxxxxx",
       40, "",
       "memory->cut_message_to_preserve_newline len is greater than string length; returning a "
       "null string. str = 'Waittime: 5\nxxxxxxxxxxxxx', len = 25"},
      {"preserve of the empty text", cut_message_to_preserve_newline, "", 3, "",
       "memory->cut_message_to_preserve_newline received a null pointer"},
      {"trim drops the newline", cut_message_to_trim_newline, "Tag: v\n", 5, "v", nullptr},
      {"trim with n equal to the length", cut_message_to_trim_newline, "Tag: v\n", 7, "",
       nullptr},
      {"trim of a short text", cut_message_to_trim_newline, "ab", 5, "",
       "memory->cut_message_to_trim_newline len is greater than string length; returning a null "
       "string. str = 'ab', len = 2"},
      {"trim of the empty text", cut_message_to_trim_newline, "", 0, "",
       "memory->cut_message_to_trim_newline received a null pointer"},
      {"param after the equals sign", cutparamto, "Key =  value more", 3, "value", nullptr},
      {"param of a bare tag", cutparamto, "Key", 3, "", nullptr},
      {"param of a short text", cutparamto, "Ke", 3, "",
       "memory->cutparamto len is greater than string length; returning a null string"},
      {"param of the empty text", cutparamto, "", 3, "",
       "memory->cutparamto received a null pointer"},
      {"query param without quotes", cutqueryparamto, "Tag:'42' x", 4, "42", nullptr},
      {"query param after a tilde", cutqueryparamto, "Tag: ~ '7'", 4, "7", nullptr},
      {"query param of a short text", cutqueryparamto, "T", 4, "",
       "memory->cutqueryparamto len is greater than string length; returning a null string"},
      {"query param of the empty text", cutqueryparamto, "", 4, "",
       "memory->cutqueryparamto received a null pointer"},
  };
  for (const CutCase& c : cases) {
    // A new capture for each case: rows that expect no error line follow rows that log one, so a
    // capture shared by the loop would fail them.
    LogCapture log;
    char* text = dup(c.input);
    // The result is read back through the same pointer, so the buffer that is freed below is still
    // the one dup made.
    c.cut(text, c.n);
    EXPECT_STREQ(c.expected, text) << c.name;
    if (c.errorLine == nullptr) {
      EXPECT_TRUE(LogCapture::lines().empty()) << c.name << ": " << log.all();
    } else {
      EXPECT_TRUE(log.has(c.errorLine)) << c.name << ": " << log.all();
    }
    xfree(text);
  }
}

// Null gives the same error line as the empty text does in the table above.
TEST(StrataText, CutFunctionsAcceptNull) {
  LogCapture log;
  cutparamto(nullptr, 1);
  cut_message_to_trim_newline(nullptr, 1);
  EXPECT_TRUE(log.has("memory->cutparamto received a null pointer"));
  EXPECT_TRUE(log.has("memory->cut_message_to_trim_newline received a null pointer"));
}

// Allocations are checked by the sanitizer build: a released input that is
// released again, or a result left unfreed, fails the test there.
TEST(StrataText, CopyAndConcatenationFunctions) {
  char* a = zstrcpy(nullptr, 1);
  EXPECT_STREQ("", a);
  // The test never writes this byte, so it counts on xmalloc returning it as zero.
  char* empty = static_cast<char*>(xmalloc(1));
  char* b = zstrcpy(empty, 1);  // releases the empty input
  EXPECT_STREQ("", b);
  // There is one release flag for each input. With both set, the two temporaries may be passed
  // without keeping their pointers.
  char* both = zstrcat(dup("ab"), dup("cd"), 1, 1);
  EXPECT_STREQ("abcd", both);
  char* nulls = zstrcat(nullptr, nullptr, 1, 1);
  EXPECT_STREQ("", nulls);
  char* kept = dup("x");
  // Flag 0 leaves the first input with the caller, so the result must be a separate buffer even
  // though nothing is appended. Both pointers are freed at the end.
  char* chained = zstrcat(kept, nullptr, 0, 1);
  EXPECT_STREQ("x", chained);
  EXPECT_STREQ("x", kept);
  EXPECT_NE(kept, chained);

  char* prefix = zstrncpy(dup("abcdef"), 3, 1);
  EXPECT_STREQ("abc", prefix);
  // A limit beyond the end of the text copies what there is: 5 of "ab" gives "ab".
  char* whole = zstrncpy(dup("ab"), 5, 1);
  EXPECT_STREQ("ab", whole);
  char* cat = xstrcat(nullptr, "b");
  EXPECT_STREQ("b", cat);
  char* n1 = xstrncpy(nullptr, "abcdef", 4);
  EXPECT_STREQ("abcd", n1);
  char* n2 = xstrnlcpy(nullptr, "ab", 4);
  EXPECT_STREQ("ab", n2);
  // The list holds only what the test still owns. The input named empty is left out because
  // zstrcpy released it, and adding it would free it twice.
  for (char* p : {a, b, both, nulls, kept, chained, prefix, whole, cat, n1, n2}) xfree(p);
}

TEST(StrataText, ArrayCopy) {
  // A null source still gives a buffer, which has to be freed like any other copy.
  unsigned char* none = zarrcpy(nullptr, 4, 1);
  ASSERT_NE(nullptr, none);
  unsigned char bytes[] = {1, 0, 2, 0};
  // Flag 0 is required here: bytes lives on the stack and must not be freed.
  unsigned char* source = zarrcpy(bytes, 4, 0);
  unsigned char* copy = zarrcpy(source, 4, 1);  // releases source
  // Compared by length, since a string comparison would stop at the zero in the second byte.
  EXPECT_EQ(0, memcmp(bytes, copy, 4));
  xfree(none);
  xfree(copy);
}

TEST(StrataText, Replace) {
  char* plus = zstrreplace(dup("a-b-c"), "-", const_cast<char*>("+"), 1);
  EXPECT_STREQ("a+b+c", plus);
  char* longer = zstrreplace(dup("--x--"), "--", const_cast<char*>("<>"), 1);
  EXPECT_STREQ("<>x<>", longer);
  char* same = zstrreplace(dup("abc"), "z", const_cast<char*>("+"), 1);
  EXPECT_STREQ("abc", same);
  // A null replacement gives null, yet flag 1 still hands over the input. No pointer to it is kept
  // here, so the function has to release it on this path too.
  EXPECT_EQ(nullptr, zstrreplace(dup("a-b"), "-", nullptr, 1));
  char* input = dup("a-b");
  EXPECT_EQ(nullptr, zstrreplace(input, "-", nullptr, 0));
  EXPECT_STREQ("a-b", input);
  for (char* p : {plus, longer, same, input}) xfree(p);
}

// Leading blanks and a sign are accepted, while anything after the digits, even a blank, is
// refused. Empty and null texts count as a valid 0, and twenty nines are refused because they
// don't fit in a long.
TEST(StrataText, StrictDecimal) {
  struct {
    const char* text;
    bool valid;
    long value;
  } cases[] = {{"42", true, 42},   {"  -7", true, -7}, {"+3", true, 3},
               {"", true, 0},      {"12a", false, 0},  {"4 ", false, 0},
               {"99999999999999999999", false, 0},     {nullptr, true, 0}};
  for (const auto& c : cases) {
    // No case expects -99, so finding it afterwards shows that a refused text left the output
    // untouched.
    long value = -99;
    EXPECT_EQ(c.valid, read_strict_decimal(c.text, &value)) << (c.text ? c.text : "NULL");
    EXPECT_EQ(c.valid ? c.value : -99, value) << (c.text ? c.text : "NULL");
  }
}

// Turns variable arguments into the va_list that xvformat takes. The caller frees the result.
char* format_into(int size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char* text = xvformat(size, format, arguments);
  va_end(arguments);
  return text;
}

TEST(StrataText, FormattedTextIsBoundedToItsBuffer) {
  char* fits = format_into(8, "%s-%d", "ab", 12);
  EXPECT_STREQ("ab-12", fits);
  // The size counts the terminator: 8 bytes hold seven characters, so "abcdefghijkl" ends after g.
  char* cut = format_into(8, "%s", "abcdefghijkl");
  EXPECT_STREQ("abcdefg", cut);
  EXPECT_EQ(nullptr, format_into(8, nullptr));
  xfree(fits);
  xfree(cut);
}

// The inputs of one, two and three bytes cover two, one and no padding signs; the fourth byte of
// "abcd" starts a new group.
TEST(StrataText, Base64) {
  struct {
    const char* text;
    const char* expected;
  } cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}};
  for (const auto& c : cases) {
    char* encoded = nullptr;
    EXPECT_EQ(0, base64_encode(c.text, &encoded));
    EXPECT_STREQ(c.expected, encoded) << c.text;
    xfree(encoded);
  }
  // Zero bytes are encoded by the counted form and end the text form.
  const unsigned char bytes[] = {0, 0, 0, 'a', 0, 0xff, 0, 0};
  char* counted = nullptr;
  // The groups are 0 0 0 as AAAA, 'a' 0 0xff as YQD/, and the last two zeros as AAA= with one
  // padding sign.
  base64_encode_bytes(bytes, 8, &counted);
  EXPECT_STREQ("AAAAYQD/AAA=", counted);
  char* text = nullptr;
  base64_encode(reinterpret_cast<const char*>(bytes + 3), &text);
  EXPECT_STREQ("YQ==", text);
  // A long input stays on one line.
  std::string longText(300, 'x');
  char* encodedLong = nullptr;
  base64_encode(longText.c_str(), &encodedLong);
  // 300 bytes make 100 groups of three, each giving four characters.
  EXPECT_EQ(400u, strlen(encodedLong));
  EXPECT_EQ(nullptr, strchr(encodedLong, '\n'));
  for (char* p : {counted, text, encodedLong}) xfree(p);
}

TEST(StrataText, HexadecimalText) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00};
  char* three = convert_bytearraytohexstring(3, bytes);
  EXPECT_STREQ("0AFF00", three);
  // A count of 0 doesn't give an empty text: the first byte alone is converted.
  char* first = convert_bytearraytohexstring(0, bytes);
  EXPECT_STREQ("0A", first);
  EXPECT_EQ(nullptr, convert_bytearraytohexstring(3, nullptr));
  xfree(three);
  xfree(first);
}

TEST(StrataText, ControlBytesAreEscaped) {
  // The length 13 is passed because the text contains a zero byte, at which a plain literal would
  // end. The last two of the 13 bytes are the é, which stays as it is.
  EXPECT_EQ("a\\x0Ab\\x1B[0m\\x7F\\x00c \xC3\xA9", escape_control_bytes(std::string("a\nb\x1b[0m\x7f\0c \xC3\xA9", 13)));
  EXPECT_EQ("", escape_control_bytes(""));
}

// A terminal takes the C1 controls for commands as it does the C0 ones, and
// may read a byte outside well-formed UTF-8 as the 8-bit form of one; every
// well-formed character that is not a control passes unchanged.
TEST(StrataText, C1ControlsAndBytesOutsideUtf8AreEscaped) {
  // Malformed sequences are escaped byte by byte, so an overlong slash gives two escapes. In the
  // first case the literal is split before "2J" because a hexadecimal escape would otherwise take
  // in the 2 as a further digit.
  const struct {
    const char* name;
    std::string text;
    std::string escaped;
  } cases[] = {
      {"CSI as C1", "a\xC2\x9B" "2J", "a\\xC2\\x9B2J"},
      {"first and last C1", "\xC2\x80\xC2\x9F", "\\xC2\\x80\\xC2\\x9F"},
      {"no-break space and e acute", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},
      {"three and four bytes", "\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"8-bit CSI alone", "x\x9By", "x\\x9By"},
      {"stray continuation", "\x80", "\\x80"},
      {"bytes never in UTF-8", "\xFF\xFE\xC0\xC1\xF5", "\\xFF\\xFE\\xC0\\xC1\\xF5"},
      {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"overlong three bytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"cut at the end", "ok\xE2\x82", "ok\\xE2\\x82"},
      {"cut by a control", "\xC3\n", "\\xC3\\x0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.escaped, escape_control_bytes(c.text)) << c.name;
  }
}

TEST(StrataText, VersionIsANewBufferEachTime) {
  char* first = libstrata_get_version();
  char* second = libstrata_get_version();
  EXPECT_STREQ("0.0.5 [rev.736]", first);
  EXPECT_NE(first, second);
  // The first buffer is freed before the second is read again, to show that the second doesn't
  // depend on it.
  xfree(first);
  EXPECT_STREQ("0.0.5 [rev.736]", second);
  xfree(second);
}

}  // namespace
