// The pure pieces behind GOLDEN_EXPLAIN: the line diff, visible lines and text, the
// shell and console quoting, how a run ended, and a captured stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/tempdir.h"
#include "suite/debug.h"
#include "suite/fixtures/diff.h"
#include "suite/fixtures/explain.h"
#include "suite/fixtures/quote.h"

namespace {

using suite::EditKind;

// Fixes the two labels, so the header is the same two lines for every caller here. The default of
// 300 body lines is far above what the uncut rows need.
std::string diff(std::string_view expected, std::string_view actual, std::size_t max_lines = 300) {
    suite::DiffOptions options;
    options.expected_label = "golden";
    options.actual_label = "tool";
    options.max_lines = max_lines;
    return suite::unified_diff(expected, actual, options);
}

// Writes the numbers from..to, one per line and both ends included. "at" is the number to replace,
// not an offset: numbered(1, 20, "ten", 10) puts "ten" where 10 stood. The default -1 matches no
// number in the ranges used here.
std::string numbered(int from, int to, std::string_view changed_at = "", int at = -1) {
    std::string text;
    for (int i = from; i <= to; ++i) text += (i == at ? std::string(changed_at) : std::to_string(i)) + "\n";
    return text;
}

// One case for the line diff: the two texts, the body expected from them and the limit on that
// body.
struct DiffRow {
    const char* title;
    std::string expected, actual;
    std::string diff; // after the two header lines; empty: no diff at all
    // The limit counts hunk headers as well as diff lines, but not the two file headers or the
    // closing notice. With 5 and ten added lines, the body of 11 lines shows "@@" and +1 to +4,
    // and 6 are reported as left out.
    std::size_t max_lines = 300;
};

TEST(LineDiff, Table) {
    const DiffRow rows[] = {
        {"identical", "a\nb\n", "a\nb\n", ""},
        {"both empty", "", "", ""},
        {"one line changed", "a\nb\nc\n", "a\nB\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
        {"CR LF against LF", "a\nb\n", "a\r\nb\r\n", "@@ -1,2 +1,2 @@\n-a\n-b\n+a\\r\n+b\\r\n"},
        {"missing final line break", "a\nb\n", "a\nb",
         "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
        {"final line break too many", "a", "a\n",
         "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
        {"bytes that are not UTF-8", "caf\xc3\xa9\n", "caf\xe9\n", "@@ -1 +1 @@\n-caf\xc3\xa9\n+caf\\xe9\n"},
        {"empty against non-empty", "", "x\ny\n", "@@ -0,0 +1,2 @@\n+x\n+y\n"},
        {"non-empty against empty", "x\n", "", "@@ -1 +0,0 @@\n-x\n"},
        {"trailing spaces, tab, NUL, control", "a b\n", std::string("a b  \n\t x\0\x1b\x7f\n", 13),
         "@@ -1 +1,2 @@\n-a b\n+a b\\x20\\x20\n+\\t x\\0\\x1b\\x7f\n"},
        {"invisible code points", "a\n", "\xef\xbb\xbf" "a\xc2\xa0\n", "@@ -1 +1 @@\n-a\n+\\u{feff}a\\u{a0}\n"},
        {"space before a CR is trailing", "a\r\n", "a \r\n", "@@ -1 +1 @@\n-a\\r\n+a\\x20\\r\n"},
        {"context of three, runs folded", numbered(1, 20), numbered(1, 20, "ten", 10),
         "@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-10\n+ten\n 11\n 12\n 13\n"},
        {"distant changes in two hunks", numbered(1, 20),
         numbered(1, 2) + "two\n" + numbered(3, 17) + numbered(19, 20),
         "@@ -1,5 +1,6 @@\n 1\n 2\n+two\n 3\n 4\n 5\n@@ -15,6 +16,5 @@\n 15\n 16\n 17\n-18\n 19\n 20\n"},
        {"changes six lines apart share a hunk", numbered(1, 12),
         numbered(1, 1) + "x\n" + numbered(3, 8) + "y\n" + numbered(10, 12),
         "@@ -1,12 +1,12 @@\n 1\n-2\n+x\n 3\n 4\n 5\n 6\n 7\n 8\n-9\n+y\n 10\n 11\n 12\n"},
        {"changes seven lines apart do not", numbered(1, 12),
         numbered(1, 1) + "x\n" + numbered(3, 9) + "z\n" + numbered(11, 12),
         "@@ -1,5 +1,5 @@\n 1\n-2\n+x\n 3\n 4\n 5\n@@ -7,6 +7,6 @@\n 7\n 8\n 9\n-10\n+z\n 11\n 12\n"},
        {"the cut", "", numbered(1, 10),
         "@@ -0,0 +1,10 @@\n+1\n+2\n+3\n+4\n... 6 more lines of the diff left out\n", 5},
        {"a cut of one line", "", numbered(1, 5),
         "@@ -0,0 +1,5 @@\n+1\n+2\n+3\n+4\n... 1 more line of the diff left out\n", 5},
    };
    for (const DiffRow& row : rows) {
        // Equal texts must give an empty string, so the file headers are put in front only when a
        // body is expected.
        const std::string expected = row.diff.empty() ? "" : "--- golden\n+++ tool\n" + row.diff;
        EXPECT_EQ(diff(row.expected, row.actual, row.max_lines), expected) << row.title;
    }
}

// Applies an edit script to the expected lines: it must give the actual ones.
std::vector<std::string_view> apply(const std::vector<suite::Edit>& edits,
                                    const std::vector<std::string_view>& a,
                                    const std::vector<std::string_view>& b) {
    std::vector<std::string_view> out;
    // The next unused line on each side. Checking each edit's index against them proves that the
    // script walks both texts in order, with no line skipped between edits or used twice.
    std::size_t next_a = 0, next_b = 0;
    for (const auto& edit : edits) {
        switch (edit.kind) {
        case EditKind::same:
            EXPECT_EQ(edit.index, next_a++);
            // The kept line is copied from a, not b, so the caller's comparison with b also proves
            // that lines marked as same really are equal.
            out.push_back(a[edit.index]);
            // A kept line uses up one line of b too, although its index names only the line in a.
            // Without this step the check on the next added line would be off by one.
            ++next_b;
            break;
        case EditKind::removed: EXPECT_EQ(edit.index, next_a++); break;
        case EditKind::added:
            EXPECT_EQ(edit.index, next_b++);
            // For an added line the index points into b; for the other two kinds it points into a.
            out.push_back(b[edit.index]);
            break;
        }
    }
    return out;
}

// A replaced line counts as two, one removal and one addition, which is the measure distance()
// uses as well.
std::size_t changes(const std::vector<suite::Edit>& edits) {
    std::size_t n = 0;
    for (const auto& edit : edits) n += edit.kind != EditKind::same;
    return n;
}

// The smallest number of removals and additions, by the textbook table.
std::size_t distance(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    // lcs[i][j] is the length of the longest common subsequence of a from i on and b from j on.
    // The extra row and column stay zero and stand for an empty rest. Time and memory grow with
    // the product of the sizes, so this suits small inputs only.
    std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Runs backwards because a cell reads its neighbours at i + 1 and j + 1. The test comes before
    // the decrement, so the body still sees index 0 and an empty vector is skipped.
    for (std::size_t i = a.size(); i-- > 0;)
        for (std::size_t j = b.size(); j-- > 0;)
            lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    // Lines outside the common subsequence are removed from a or added from b. For a, b, c against
    // a, c the subsequence has 2 lines: 3 + 2 - 4 = 1 change.
    return a.size() + b.size() - 2 * lcs[0][0];
}

TEST(LineDiff, RandomTextsGiveAValidShortestScript) {
    // A fixed seed repeats the same texts on every run with the same standard library, so a
    // reported round can be replayed.
    std::mt19937 random(12345);
    // With so few different lines, repeats are frequent and many pairs have several equally short
    // scripts. That is why the test compares the number of changes with the table and not the
    // script itself.
    const std::vector<std::string_view> alphabet = {"a\n", "b\n", "c\n", "d"};
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string_view> a, b;
        // A length of 0 is possible, so empty texts on either side are part of the draw.
        for (int i = std::uniform_int_distribution<int>(0, 12)(random); i > 0; --i)
            a.push_back(alphabet[random() % 3]);
        for (int i = std::uniform_int_distribution<int>(0, 12)(random); i > 0; --i)
            b.push_back(alphabet[random() % 3]);
        const auto edits = suite::diff_lines(a, b);
        // Both checks are needed: removing everything and adding everything would be valid but too
        // long, and a wrong script could still have the right length.
        EXPECT_EQ(apply(edits, a, b), b) << "round " << round;
        EXPECT_EQ(changes(edits), distance(a, b)) << "round " << round;
        // Past a tiny cost limit the script is still valid, if longer.
        EXPECT_EQ(apply(suite::diff_lines(a, b, 1), a, b), b) << "round " << round;
    }
}

TEST(LineDiff, LargeInputsWithFewChanges) {
    // About 5 MB: one line changed, one removed, one added.
    std::string expected, actual;
    for (int i = 0; i < 200000; ++i) {
        const std::string line = "line " + std::to_string(i) + " of a rather long output\n";
        expected += line;
        if (i == 1000) actual += "changed\n";
        else if (i != 100000) actual += line;
        if (i == 150000) actual += "added\n";
    }
    // The lines are views into the two strings, which must therefore stay alive and unchanged
    // while a, b and the edits are in use.
    const auto a = suite::split_lines(expected), b = suite::split_lines(actual);
    const auto edits = suite::diff_lines(a, b);
    // Compared with a known number, as the table in distance() would need about 200001 by 200001
    // cells here.
    EXPECT_EQ(changes(edits), 4u);
    EXPECT_EQ(apply(edits, a, b), b);
    EXPECT_EQ(diff(expected, actual),
              "--- golden\n+++ tool\n"
              "@@ -998,7 +998,7 @@\n line 997 of a rather long output\n line 998 of a rather long output\n"
              " line 999 of a rather long output\n-line 1000 of a rather long output\n+changed\n"
              " line 1001 of a rather long output\n line 1002 of a rather long output\n"
              " line 1003 of a rather long output\n"
              "@@ -99998,7 +99998,6 @@\n line 99997 of a rather long output\n"
              " line 99998 of a rather long output\n line 99999 of a rather long output\n"
              "-line 100000 of a rather long output\n line 100001 of a rather long output\n"
              " line 100002 of a rather long output\n line 100003 of a rather long output\n"
              "@@ -149999,6 +149998,7 @@\n line 149998 of a rather long output\n"
              " line 149999 of a rather long output\n line 150000 of a rather long output\n"
              "+added\n line 150001 of a rather long output\n line 150002 of a rather long output\n"
              " line 150003 of a rather long output\n");
}

TEST(LineDiff, TextsThatDifferEverywhereStillGiveAValidScript) {
    std::string expected, actual;
    // 7 and 11 share no factor with 1000, so both texts run through the same 1000 lines in a
    // different order. Nearly every line has partners on the other side, but at the same position
    // they agree only when i is a multiple of 250.
    for (int i = 0; i < 20000; ++i) {
        expected += "e" + std::to_string(i * 7 % 1000) + "\n";
        actual += "e" + std::to_string(i * 11 % 1000) + "\n";
    }
    const auto a = suite::split_lines(expected), b = suite::split_lines(actual);
    // The limit of 64 permits a script longer than the shortest, so only its validity is checked.
    EXPECT_EQ(apply(suite::diff_lines(a, b, 64), a, b), b);
}

// One word and the form each shell must be given to pass it on unchanged.
struct QuoteRow {
    std::string word, posix, windows;
};

TEST(Quoting, Table) {
    const QuoteRow rows[] = {
        {"live", "live", "live"},
        {"../etc/passwd", "../etc/passwd", "../etc/passwd"},
        {"", "''", "\"\""},
        {"two words", "'two words'", "\"two words\""},
        {"it's", "'it'\\''s'", "it's"},
        {"say \"hi\"", "'say \"hi\"'", "\"say \\\"hi\\\"\""},
        {"caf\xc3\xa9 \xe6\x97\xa5", "'caf\xc3\xa9 \xe6\x97\xa5'", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"$HOME", "'$HOME'", "$HOME"},
        {"a&b|c", "'a&b|c'", "a^&b^|c"},
        {"a & b", "'a & b'", "\"a & b\""},
        {"100%", "100%", "100^%"},
        {"C:\\my dir\\", "'C:\\my dir\\'", "\"C:\\my dir\\\\\""},
        {"C:\\dir\\", "'C:\\dir\\'", "C:\\dir\\"},
        {"a\\\"b c", "'a\\\"b c'", "\"a\\\\\\\"b c\""},
        {"x\"<y", "'x\"<y'", "\"x\\\"^<y\""},
        {"tab\there", "'tab\there'", "\"tab\there\""},
        // Bytes that are not UTF-8 read back as themselves, not as U+FFFD.
        {"/tmp/a\xff" "b", "/tmp/a\"$(printf '\\377')\"b", "/tmp/a\xff" "b"},
        {"it's \xfe\xc3\xa9\xc3", "'it'\\''s '\"$(printf '\\376')\"\xc3\xa9\"$(printf '\\303')\"",
         "\"it's \xfe\xc3\xa9\xc3\""},
        {"\xff\xfe", "\"$(printf '\\377\\376')\"", "\xff\xfe"},
    };
    // In the POSIX column a byte that is not UTF-8 becomes an octal printf escape, 0xff being
    // \377, and neighbouring ones share a single printf. The Windows column keeps such bytes as
    // they are.
    for (const QuoteRow& row : rows) {
        EXPECT_EQ(suite::quote_posix(row.word), row.posix) << row.word;
        EXPECT_EQ(suite::quote_windows(row.word), row.windows) << row.word;
    }
    // Each word is quoted by itself and joined with one space. The empty argument must show up as
    // '', or the command would get one argument fewer.
    EXPECT_EQ(suite::command_line_posix({"/opt/my tools/quorl", "live", "fork", ""}),
              "'/opt/my tools/quorl' live fork ''");
    EXPECT_EQ(suite::command_line_windows({"C:\\Program Files\\quorl.exe", "live", "list"}),
              "\"C:\\Program Files\\quorl.exe\" live list");
}

TEST(HowARunEnded, Table) {
    struct Row {
        // The exit code comes first and may be absent; the signal number comes second, with 0 for
        // none.
        platform::ExitStatus status;
        std::string text;
    };
    // A negative code is also shown as its unsigned 32-bit value, the usual way to write Windows
    // status codes: 4294967296 - 1073741819 = 3221225477, which is 0xC0000005. These rows run on
    // every platform; only the signal rows are limited to systems other than Windows. A code or
    // signal without a known name is given as a number alone.
    const Row rows[] = {
        {{0, 0}, "exit code 0"},
        {{2, 0}, "exit code 2"},
        {{-1073741819, 0}, "exit code -1073741819 (0xC0000005: STATUS_ACCESS_VIOLATION)"},
        {{-1073741510, 0}, "exit code -1073741510 (0xC000013A: STATUS_CONTROL_C_EXIT)"},
        {{-1, 0}, "exit code -1 (0xFFFFFFFF)"},
        {{std::nullopt, 0}, "ended without an exit code"},
#ifndef _WIN32
        {{std::nullopt, 9}, "killed by signal 9 (SIGKILL)"},
        {{std::nullopt, 11}, "killed by signal 11 (SIGSEGV)"},
        {{std::nullopt, 200}, "killed by signal 200"},
#endif
    };
    for (const Row& row : rows) EXPECT_EQ(suite::describe_end(row.status), row.text);
}

TEST(CapturedStream, Table) {
    struct Row {
        std::string bytes;
        // Counts bytes of the stream, not of the rendered text, and line breaks count too: with 5,
        // "ab\ncdefgh\n" keeps "ab\n" and "cd". With 3, the second two-byte character would be
        // split, so 2 bytes are kept and 4 reported as left out.
        std::size_t cap;
        std::string text;
    };
    // The note about a missing final newline appears only when the stream is shown to its end.
    // After a cut, the count of bytes left out takes its place.
    const Row rows[] = {
        {"", 10, "--- stderr (0 bytes) ---\n"},
        {"a\n", 10, "--- stderr (2 bytes) ---\n| a\n"},
        {"a\r\n\nb", 10, "--- stderr (5 bytes) ---\n| a\\r\n| \n| b\n\\ No newline at end of file\n"},
        {"abcdefghij", 4, "--- stderr (10 bytes) ---\n| abcd\n... 6 more bytes left out\n"},
        {"ab\ncdefgh\n", 5, "--- stderr (10 bytes) ---\n| ab\n| cd\n... 5 more bytes left out\n"},
        // A character is not split by the cut.
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "--- stderr (6 bytes) ---\n| \xc3\xa9\n... 4 more bytes left out\n"},
        {std::string("\xff\0 x ", 5), 10, std::string("--- stderr (5 bytes) ---\n| \\xff\\0 x\\x20\n\\ No newline at end of file\n")},
    };
    for (const Row& row : rows) EXPECT_EQ(suite::render_stream("stderr", row.bytes, row.cap), row.text);
    // Only the start of a long stream is kept; its size is given apart.
    EXPECT_EQ(suite::render_stream("stdout", "abcde", 4, 100),
              "--- stdout (100 bytes) ---\n| abcd\n... 96 more bytes left out\n");
}

// Text inside a line (a refused path in a failure's first line): every byte
// a terminal would act on is written out, a line feed and trailing spaces
// too, and the rest is left as it is.
TEST(VisibleText, Table) {
    // The escapes differ from those in the diff: a line feed becomes \x0a, and spaces at the end
    // stay plain. A backslash already in the text is not doubled.
    const struct {
        std::string bytes, text;
    } rows[] = {
        {"/home/me/a b", "/home/me/a b"},
        {"a \x1b[31mred\r\n", "a \\x1b[31mred\\r\\x0a"},
        {"ends in spaces  ", "ends in spaces  "},
        {std::string("\t\0\x7f\xff\xc3", 5), "\\t\\0\\x7f\\xff\\xc3"},
        {"caf\xc3\xa9 \xc2\x9b\xe2\x80\x8b", "caf\xc3\xa9 \\u{9b}\\u{200b}"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& row : rows) EXPECT_EQ(suite::visible_text(row.bytes), row.text) << row.text;
}

// Explanations align only a window of each text and stop refining after a
// fixed number of steps; the last line says which.
TEST(LineDiff, BoundedWindowAndBudget) {
    suite::DiffOptions options;
    options.expected_label = "golden";
    options.actual_label = "tool";
    options.window_lines = 4;
    // The window starts three lines before the first difference; line
    // numbers stay those of the whole texts.
    EXPECT_EQ(suite::unified_diff(numbered(1, 20), numbered(1, 20, "x", 10), options),
              "--- golden\n+++ tool\n@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+x\n"
              "... the texts differ from line 10 on; only lines 7 to 10 of the expected text and 7 to 10 "
              "of the actual one were compared\n");
    // Zero lifts the limit on lines, leaving the limit on bytes to decide.
    options.window_lines = 0;
    options.window_bytes = 9; // whole lines: "7\n8\n9\n10\n" is 9 bytes
    EXPECT_EQ(suite::unified_diff(numbered(1, 20), numbered(1, 20, "x", 10), options),
              "--- golden\n+++ tool\n@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+x\n"
              "... the texts differ from line 10 on; only lines 7 to 10 of the expected text and 7 to 10 "
              "of the actual one were compared\n");
    // A window larger than the texts changes nothing.
    options.window_bytes = 1000;
    // Both limits now exceed the 20 lines and 51 bytes of the longer text, so the full context
    // returns and the closing notice goes away.
    options.window_lines = 1000;
    EXPECT_EQ(suite::unified_diff(numbered(1, 20), numbered(1, 20, "x", 10), options),
              "--- golden\n+++ tool\n@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-10\n+x\n 11\n 12\n 13\n");

    // Out of steps: still a valid script, settled in whole blocks.
    std::string expected, actual;
    for (int i = 0; i < 3000; ++i) {
        expected += "e" + std::to_string(i * 7 % 1000) + "\n";
        actual += "e" + std::to_string(i * 11 % 1000) + "\n";
    }
    const auto a = suite::split_lines(expected), b = suite::split_lines(actual);
    bool cut_short = false;
    // The fourth argument is the budget of steps. Running out of it must set the flag but still
    // yield a script that rebuilds b.
    EXPECT_EQ(apply(suite::diff_lines(a, b, 0, 1000, &cut_short), a, b), b);
    EXPECT_TRUE(cut_short);
    // The default budget settles texts of this size in full.
    const auto a2 = std::vector(a.begin(), a.begin() + 300), b2 = std::vector(b.begin(), b.begin() + 300);
    // A budget of 0 selects the default. The flag is still true from the call before, so the check
    // after this one also proves that diff_lines clears it. 300 lines a side keep the table in
    // distance() small.
    EXPECT_EQ(changes(suite::diff_lines(a2, b2, 0, 0, &cut_short)), distance(a2, b2));
    EXPECT_FALSE(cut_short);
}

TEST(ReRunLine, Table) {
    platform::Command command;
    // The program, one argument and the values below contain a space or a quote, so each part of
    // the line has to be quoted on its own.
    command.program = "bin/my quorl";
    command.args = {"live", "pick-spec", "it's"};
    command.env_overrides = {{"HOME", "/tmp/h 1"}, {"VESK_HOME", "/tmp/h 1/.vesk"}};
    // A relative path with a directory is made whole, with the platform's separators.
    const std::string program = platform::path_to_utf8(platform::path_from_utf8("/work/bin/my quorl"));
    // No working directory is set yet, so the line changes to the one passed in. Reading from
    // /dev/null gives the command an empty input instead of the terminal.
    EXPECT_EQ(suite::rerun_line_posix(command, "/work"),
              "cd /work && HOME='/tmp/h 1' VESK_HOME='/tmp/h 1/.vesk' '" + program + "' live pick-spec "
              "'it'\\''s' </dev/null");
    // A working directory in the command takes precedence over the one passed in.
    command.working_dir = "/tmp/h 1/repo";
    // A name without a directory is left as it is, so the shell looks it up in PATH instead of
    // below /work.
    command.program = "quorl";
    EXPECT_EQ(suite::rerun_line_posix(command, "/work"),
              "cd '/tmp/h 1/repo' && HOME='/tmp/h 1' VESK_HOME='/tmp/h 1/.vesk' quorl live pick-spec "
              "'it'\\''s' </dev/null");
    command.working_dir = "C:\\h 1\\repo";
    command.env_overrides = {{"HOME", "C:\\h 1"}};
    command.args = {"live", "a&b"};
    // The quotes around the whole of HOME=... keep the space before && out of the value. /d makes
    // cd change the drive as well as the directory.
    EXPECT_EQ(suite::rerun_line_windows(command, "C:\\work"),
              "cd /d \"C:\\h 1\\repo\" && set \"HOME=C:\\h 1\" && quorl live a^&b <NUL");
}

TEST(HomeTree, KindsOrderAndCaps) {
    namespace fs = std::filesystem;
    const platform::TempDir dir = platform::TempDir::create();
    const fs::path home = dir.path();
    platform::create_directories(home / ".vesk" / "psyche" / "tracked");
    platform::write_file(home / ".vesk" / "psyche" / "tracked" / "testid.md", "inline-summary");
    // Created before "a" but expected after it, so the listing cannot simply follow the order of
    // creation.
    platform::write_file(home / "b", "");
    platform::write_file(home / "a", "x");
    EXPECT_EQ(suite::render_tree(home),
              "  .vesk/\n    psyche/\n      tracked/\n        testid.md (14 bytes)\n  a (1 byte)\n  b (0 bytes)\n");
    // The cap counts entries at every level, in the order they are printed. There are six, so
    // after the three nested directories 3 remain: the file inside them, a and b.
    EXPECT_EQ(suite::render_tree(home, 3),
              "  .vesk/\n    psyche/\n      tracked/\n  ... 3 more entries left out\n");
    // The third argument limits the depth. At 2, psyche is still named but its content is replaced
    // by one notice, and the walk goes on with the entries beside .vesk.
    EXPECT_EQ(suite::render_tree(home, 200, 2),
              "  .vesk/\n    psyche/\n      ... deeper levels left out\n  a (1 byte)\n  b (0 bytes)\n");
    // A directory that does not exist is rendered as an empty one and causes no error.
    EXPECT_EQ(suite::render_tree(home / ".vesk" / "psyche" / "tracked" / "none"), "  (empty)\n");
#ifndef _WIN32
    // A link is named with its target, never followed.
    fs::create_symlink("/", home / "c");
    EXPECT_EQ(suite::render_tree(home, 200, 1), "  .vesk/\n    ... deeper levels left out\n  a (1 byte)\n  b (0 bytes)\n  c -> /\n");
#endif
}

TEST(DebugBytes, ListAndItsSize) {
    // The second row is built by count because a plain literal would end at the NUL and come out
    // empty. Bytes are listed as unsigned numbers, so \xff must read 255 and not -1.
    const std::string rows[] = {"", std::string(1, '\0'), "[]\r\n", "\xff\x09\x63"};
    const std::string lists[] = {"[]", "[0]", "[91, 93, 13, 10]", "[255, 9, 99]"};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const suite::DebugBytes d = suite::debug_bytes(rows[i]);
        EXPECT_EQ(std::string_view(d), lists[i]);
        // The size is reported apart from the text and must match its length exactly, brackets and
        // separators included.
        EXPECT_EQ(d.text_size(), lists[i].size());
    }
}

// Written in pieces, the list is the same, whatever the length against the piece size.
TEST(DebugBytes, ListInPiecesIsTheWholeList) {
    const std::size_t piece = suite::DebugBytes::piece_bytes;
    // The sizes sit around the edges of a piece: nothing, one byte, one short of a piece, exactly
    // one, one over, and several with a remainder. A separator lost or doubled where two pieces
    // meet would show here.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 3 * piece + 7}) {
        std::string bytes(size, '\0');
        // Since 7 is odd, the low eight bits pass through every byte value once in 256 steps, so
        // numbers of one, two and three digits fall on both sides of a piece's edge.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
        const suite::DebugBytes d = suite::debug_bytes(bytes);
        std::string joined;
        d.write_text([&](std::string_view part) { joined += part; });
        // Compares inside EXPECT_TRUE so that a failure prints the size and not two very long
        // lists.
        EXPECT_TRUE(joined == std::string_view(d)) << "size " << size;
    }
}

} // namespace

namespace {

// A failure's one-line summary: values quoted with what a reader could not
// see written out, cut at the bound with their size, and the lines of each
// kind of check.
TEST(FailureSummary, Table) {
    // Quoted values are cut at 60 bytes: the first string just fits, the second is cut and
    // followed by its full size.
    const std::string sixty(60, 'a'), long_text = std::string(70, 'a');
    const std::string_view phrases[] = {"Usage", "usage"};
    struct Row {
        const char* title;
        // Both strings are complete before the loop starts, since the calls under test run while
        // the table is built.
        std::string got, want;
    };
    // The order of arguments differs: the exit and bytes lines take the actual value first, the
    // field line the expected one. Offsets count from 0, and when one text is a prefix of the
    // other the difference lies at the shorter length, so "ab" against "abc" gives byte 2. For a
    // difference far in, the excerpt starts 20 bytes before it: at offset 70 it shows 20 times "a"
    // and then the differing byte. A byte that is not UTF-8 becomes U+FFFD here, whereas the diff
    // writes it as an escape.
    const Row rows[] = {
        {"plain", suite::summary_value("[]"), "\"[]\""},
        {"empty", suite::summary_value(""), "\"\""},
        {"invisible bytes", suite::summary_value(std::string("a\r\n\t\"\\\x01\x7f", 8)), R"("a\r\n\t\"\\\x01\x7F")"},
        {"not UTF-8", suite::summary_value("\xff"), "\"\xEF\xBF\xBD\""},
        {"at the bound", suite::summary_value(sixty), "\"" + sixty + "\""},
        {"past the bound", suite::summary_value(long_text), "\"" + sixty + "\"... (70 bytes)"},
        {"from inside", suite::summary_value(long_text, 65), "...\"aaaaa\" (70 bytes)"},
        {"exit code", suite::summary_exit_line(-1, 2), "exit code: expected 2, actual -1"},
        {"bytes", suite::summary_bytes_line("stdout of the tool", "[]\r\n", "[]\n"),
         R"(stdout of the tool: expected "[]\n", actual "[]\r\n" (first difference at byte 2))"},
        {"bytes, one a prefix", suite::summary_bytes_line("x", "ab", "abc"),
         R"(x: expected "abc", actual "ab" (first difference at byte 2))"},
        {"bytes, far in", suite::summary_bytes_line("x", long_text + "b", long_text + "c"),
         "x: expected ...\"" + std::string(20, 'a') + "c\" (71 bytes), actual ...\"" + std::string(20, 'a') +
             "b\" (71 bytes) (first difference at byte 70)"},
        {"phrases", suite::summary_phrases_line("stderr of the tool", phrases, "oops\n"),
         R"(stderr of the tool: expected to contain "Usage" or "usage", actual "oops\n")"},
        {"field", suite::summary_field_line("options[0].label", "\"a\"", "\"b\"", false),
         R"(field options[0].label: expected "a", actual "b")"},
        {"missing field", suite::summary_field_line("options[0].label", "\"a\"", "Null", true),
         R"(field options[0].label: missing, expected "a")"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.title;
}

} // namespace
