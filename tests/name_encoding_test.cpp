// Stored names converted from the encodings people name: by iconv on Unix
// systems, by Windows' code pages there.
#include "naming/encoding_guess.h"
#include "naming/name_encoding.h"

#include <clocale>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include <string>

namespace {

using pakrend::naming::NameEncoding;

// The conversion is to the locale's encoding on Unix systems: UTF-8 here,
// as on Windows, where it always is.
class NameEncodingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef _WIN32
        previous_ = std::setlocale(LC_CTYPE, nullptr);
        if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
            GTEST_SKIP() << "no C.UTF-8 locale to convert to";
#endif
    }
    void TearDown() override
    {
#ifndef _WIN32
        std::setlocale(LC_CTYPE, previous_.c_str());
#endif
    }

private:
    std::string previous_;
};

TEST_F(NameEncodingTest, TheUsualNamesConvertTheirBytes)
{
    const std::string test_in_katakana = "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88"; // "テスト"
    const std::string chinese = "\xe4\xb8\xad\xe6\x96\x87";                      // "中文"
    const struct {
        const char* encoding;
        std::string stored, converted;
    } cases[] = {
        {"SHIFT_JIS", "\x83\x65\x83\x58\x83\x67.edt", test_in_katakana + ".edt"},
        {"CP932", "\x83\x65\x83\x58\x83\x67", test_in_katakana},
        {"EUC-JP", "\xa5\xc6\xa5\xb9\xa5\xc8", test_in_katakana},
        {"GBK", "\xd6\xd0\xce\xc4", chinese},
        {"BIG5", "\xa4\xa4\xa4\xe5", chinese},
        {"EUC-KR", "\xc7\xd1\xb1\xb9", "\xed\x95\x9c\xea\xb5\xad"}, // "한국"
        {"WINDOWS-1252", "\x80", "\xe2\x82\xac"},                    // "€"
        {"ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},                     // "café"
        {"UTF-8", "\xe8\xa1\xa8", "\xe8\xa1\xa8"},                    // "表"
#ifdef _WIN32
        {"932", "\x83\x65\x83\x58\x83\x67", test_in_katakana}, // a code page by number
        {"shift-jis", "\x83\x65", "\xe3\x83\x86"},             // any case, - for _
#endif
    };
    for (const auto& c : cases) {
        const NameEncoding encoding(c.encoding);
        ASSERT_TRUE(encoding.ok()) << c.encoding;
        std::string out;
        EXPECT_TRUE(encoding.convert(c.stored, out)) << c.encoding;
        EXPECT_EQ(out, c.converted) << c.encoding;
    }
}

TEST_F(NameEncodingTest, UnknownEncodingsAndInvalidBytesAreRefused)
{
    EXPECT_FALSE(NameEncoding("NO-SUCH-ENCODING").ok());
    std::string out;
    // A lead byte with no second byte, and one that starts nothing.
    EXPECT_FALSE(NameEncoding("SHIFT_JIS").convert("x\x81", out));
    EXPECT_FALSE(NameEncoding("UTF-8").convert("\xff.edt", out));
}

TEST_F(NameEncodingTest, ConvertsOnSeveralThreadsAtOnce)
{
    // The threads of one extraction share one encoding: names of different
    // lengths converted side by side must each come out whole, and a
    // failing one must not spoil the others.
    const NameEncoding encoding("SHIFT_JIS");
    ASSERT_TRUE(encoding.ok());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::string stored, expected;
            for (int i = 0; i <= t; ++i) {
                stored += "\x83\x65"; // "テ"
                expected += "\xe3\x83\x86";
            }
            std::string out;
            for (int i = 0; i < 20000; ++i) {
                if (!encoding.convert(stored, out) || out != expected)
                    ++wrong;
                if (encoding.convert("x\x81", out)) // a lead byte alone
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(EncodingGuess, ShiftJisIsToldFromAsciiUtf8AndBrokenBytes)
{
    using pakrend::naming::looks_like_shift_jis;
    const struct {
        std::string name;
        bool shift_jis;
    } cases[] = {
        {"\x83\x65\x83\x58\x83\x67.edt", true}, // "テスト.edt"
        {"scr/\x82\xa0\xb1", true},               // "あ" and a half-width katakana
        {"bg01.edt", false},                       // ASCII
        {"\xb1\xb2.dat", false},                   // half-width katakana alone: no double byte
        {"\xe3\x83\x86\xe3\x82\xb9.edt", false},   // "テス" in UTF-8
        {"caf\xe9.txt", false},                    // Latin-1: 0xE9 leads, "." cannot trail
        {"x\x83", false},                           // a lead byte at the end
        {"\x81\x7f", false},                       // 0x7F is no trail byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_like_shift_jis(c.name), c.shift_jis) << c.name;
    // Of the names that are not plain ASCII: 57 Japanese names among 258
    // are Shift-JIS names all the same.
    const std::string sjis = "\x83\x65\x83\x58\x83\x67";
    const std::string utf8 = "\xe3\x83\x86\xe3\x82\xb9";
    std::vector<std::string> names(201, "plain.dat");
    names.insert(names.end(), 57, sjis);
    EXPECT_TRUE(pakrend::naming::mostly_shift_jis(names));
    EXPECT_TRUE(pakrend::naming::mostly_shift_jis({sjis, "plain"}));
    EXPECT_TRUE(pakrend::naming::mostly_shift_jis({sjis, sjis, utf8}));
    EXPECT_FALSE(pakrend::naming::mostly_shift_jis({sjis, utf8}));
    EXPECT_FALSE(pakrend::naming::mostly_shift_jis({"plain", "caf\xe9.txt"}));
    EXPECT_FALSE(pakrend::naming::mostly_shift_jis({"plain"}));
    EXPECT_FALSE(pakrend::naming::mostly_shift_jis({}));
}

TEST(EncodingGuess, AShiftJisLetterEndingInTheByteOfABackslashIsFound)
{
    using pakrend::naming::splits_shift_jis_letter;
    EXPECT_TRUE(splits_shift_jis_letter("\x95\x5c\x8e\xa6.txt"));       // "表示.txt"
    EXPECT_TRUE(splits_shift_jis_letter("scr\\\xb1\x83\x5c"));        // "ソ" after a half-width katakana
    EXPECT_FALSE(splits_shift_jis_letter("sub\\x.txt"));                 // a backslash between ASCII
    EXPECT_FALSE(splits_shift_jis_letter("\x83\x65\\x"));              // after a whole letter
    EXPECT_FALSE(splits_shift_jis_letter("\xb1\\x"));                   // after a half-width katakana
    EXPECT_FALSE(splits_shift_jis_letter("\x95"));
}

} // namespace
