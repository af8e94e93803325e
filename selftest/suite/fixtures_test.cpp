// The failure forms and the case fixtures, called directly: messages and
// source positions of each failure form, the sandbox home, the tool command,
// and the golden exit-code reader on files of our own.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/tempdir.h"
#include "runner/fail.h"
#include "suite/failure.h"
#include "suite/fixtures/fixtures.h"
#include "suite/fixtures/text.h"

namespace fs = std::filesystem;

namespace {

// Runs `body`, which must fail the case, and gives the failure it raised.
// The failure notice goes to std::cerr; it is kept out of the test's output.
template <class Body>
runner::CaseFailure failure_of(Body body) {
    // Both returns below put the saved buffer back before notice is destroyed; a stream still
    // pointing at it would write through a dangling pointer.
    std::ostringstream notice;
    auto* const saved = std::cerr.rdbuf(notice.rdbuf());
    try {
        body();
    } catch (const runner::CaseFailure& failure) {
        std::cerr.rdbuf(saved);
        return failure;
    }
    // Restored before the failure is recorded, so nothing written to std::cerr from here on lands
    // in the discarded notice.
    std::cerr.rdbuf(saved);
    // A non-fatal failure, because the fatal gtest macros need a function returning void. The
    // caller goes on with an empty CaseFailure, and its comparison of the message then usually
    // fails as well.
    ADD_FAILURE() << "no case failure was raised";
    return {};
}

// The text the platform gives for an error, found by provoking it.
std::string os_error_text(const fs::path& unreadable) {
    // The wording of system errors differs between platforms, so expected messages are put
    // together from this text instead of a literal.
    try {
        platform::read_file(unreadable);
    } catch (const platform::Error& e) {
        return e.description();
    }
    // Reached when the read succeeds; the placeholder then shows up in the expected message of the
    // caller's comparison.
    return "(no error)";
}

// One failure form with the exact, whole message it must raise. raise is a plain function pointer,
// so a row's lambda cannot capture anything.
struct FormCase {
    const char* title;
    void (*raise)();
    std::string message;
};

// An absent message and an empty one are different cases: fail_equality("3", "2") gives "failed"
// and then the line break, while an empty third argument still adds the colon and space, giving
// "failed: ". Empty operands likewise keep the space after "left:" and "right:".
const FormCase form_cases[] = {
    {"message", [] { suite::fail("list_empty stderr should contain 'x', got: "); },
     "list_empty stderr should contain 'x', got: "},
    {"equality without message", [] { suite::fail_equality("3", "2"); },
     "assertion `left == right` failed\n  left: 3\n right: 2"},
    {"equality with message",
     [] { suite::fail_equality("-1", "2", "exit code mismatch for list_empty"); },
     "assertion `left == right` failed: exit code mismatch for list_empty\n  left: -1\n right: 2"},
    {"equality of empty values", [] { suite::fail_equality("", "", ""); },
     "assertion `left == right` failed: \n  left: \n right: "},
    {"unexpected error with message",
     [] { suite::fail_unexpected_error("No such file or directory (os error 2)", "fork"); },
     "fork: No such file or directory (os error 2)"},
    {"unexpected error without message",
     [] { suite::fail_unexpected_error("invalid digit found in string"); },
     "an error result was not expected: invalid digit found in string"},
    {"missing value with message", [] { suite::fail_missing_value("options array"); },
     "options array"},
    {"missing value without message", [] { suite::fail_missing_value(); },
     "a value was expected but none was present"},
};

TEST(FailureForms, MessagesStandAsTheFormsGiveThem) {
    for (const auto& form : form_cases) {
        EXPECT_EQ(failure_of(form.raise).message, form.message) << form.title;
    }
}

TEST(FailureForms, PositionIsTheCallersRelativeToTheProjectRoot) {
    // The expected line is the one straight after this, so the call to fail_equality has to stay
    // there, lambda included; a blank line or a reformatted lambda between the two breaks the
    // test.
    const unsigned line = __LINE__ + 1;
    const auto failure = failure_of([] { suite::fail_equality("1", "2"); });
    // Compared as C strings, since file_name() gives a pointer. The recorded path has forward
    // slashes on every platform, unlike the notice, which is expected with backslashes on Windows.
    EXPECT_STREQ(failure.where.file_name(), "selftest/suite/fixtures_test.cpp");
    EXPECT_EQ(failure.where.line(), line);
}

TEST(FailureForms, NoticeGoesToStandardErrorBeforeTheFailureIsRaised) {
    std::ostringstream notice;
    // The swap is done by hand here because failure_of throws the notice away, and its text is
    // what this test looks at.
    auto* const saved = std::cerr.rdbuf(notice.rdbuf());
    try {
        suite::fail_missing_value("options array");
    } catch (const runner::CaseFailure&) {
    }
    std::cerr.rdbuf(saved);
#ifdef _WIN32
    // The search stops at the colon after the file name, so the line number that follows may
    // change freely.
    EXPECT_NE(notice.str().find("failed at selftest\\suite\\fixtures_test.cpp:"), std::string::npos)
#else
    EXPECT_NE(notice.str().find("failed at selftest/suite/fixtures_test.cpp:"), std::string::npos)
#endif
        << notice.str();
    // The leading colon and line break tie the message to the end of the position line, and the
    // trailing break shows that the message closes its own line.
    EXPECT_NE(notice.str().find(":\noptions array\n"), std::string::npos) << notice.str();
}

TEST(Fixtures, GoldenDirectoryIsUnderTheProjectRoot) {
    EXPECT_EQ(suite::project_root(), platform::path_from_utf8(GOLDEN_TEST_PROJECT_ROOT));
    EXPECT_EQ(suite::golden_dir(), suite::project_root() / "tests/golden/live");
}

TEST(Fixtures, SandboxHomeHoldsOnlyTheSettingsFileAndIsRemovedWithItsOwner) {
    // Declared outside the block so that the path can still be checked after the home's destructor
    // has run.
    fs::path path;
    {
        const suite::SandboxHome home = suite::sandbox_home();
        path = home.path();
        // Compares the directories themselves, not their spelling, so a temporary directory
        // reached through a symbolic link still matches.
        EXPECT_TRUE(fs::equivalent(path.parent_path(), platform::temp_directory())) << path;
        const std::string name = path.filename().string();
        // Four characters of ".tmp" and six more. Fatal, because substr(4) below throws when the
        // name is shorter than four characters.
        ASSERT_EQ(name.size(), 10u) << name;
        EXPECT_EQ(name.substr(0, 4), ".tmp");
        // The cast matters: std::isalnum is undefined for a negative char.
        for (const char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;

        std::vector<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(path))
            entries.push_back(fs::relative(entry.path(), path).generic_string());
        // Directory iteration has no fixed order, so the names are sorted before the comparison;
        // ".claude" comes before ".claude/settings.json" because it is a prefix of it.
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{".claude", ".claude/settings.json"}));
        EXPECT_EQ(platform::read_file(path / ".claude" / "settings.json"),
                  suite::settings_json(suite::tool_binary()));
        // The home starts without this folder, although live_command names it in VESK_HOME.
        EXPECT_FALSE(fs::exists(path / ".vesk"));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(Fixtures, SandboxHomeIsRemovedWhenTheCaseFailsWhileHoldingIt) {
    fs::path path;
    // The path leaves through the reference capture, while home itself is destroyed as the failure
    // unwinds the lambda.
    failure_of([&] {
        const suite::SandboxHome home = suite::sandbox_home();
        path = home.path();
        suite::fail("stop here");
    });
    // Without this check a home that was not created would pass, since an empty path does not
    // exist either.
    ASSERT_FALSE(path.empty());
    EXPECT_FALSE(fs::exists(path));
}

TEST(Fixtures, LiveCommandPointsTheToolAtTheHome) {
    const fs::path home = platform::path_from_utf8("/some/home");
    const platform::Command command = suite::live_command(home);
    EXPECT_EQ(command.program, suite::tool_binary());
    EXPECT_EQ(command.args, (std::vector<std::string>{"live"}));
    using Pair = std::pair<std::string, std::string>;
    // Comparing whole vectors fixes the order of the overrides too, and an extra variable fails
    // the test.
    EXPECT_EQ(command.env_overrides,
              (std::vector<Pair>{{"HOME", platform::path_to_utf8(home)},
                                 {"USERPROFILE", platform::path_to_utf8(home)},
                                 {"VESK_HOME", platform::path_to_utf8(home / ".vesk")}}));
    EXPECT_FALSE(command.working_dir.has_value());
}

TEST(Fixtures, ToolBinaryIsTheVariableOrTheBuiltTool) {
    // The expectation follows the same variable, so the test holds whether or not the suite is run
    // with it set.
    const auto value = platform::env_var("QUORL_BINARY");
    EXPECT_EQ(suite::tool_binary(), value ? *value : std::string(GOLDEN_TEST_DEFAULT_TOOL));
}

TEST(Fixtures, ExitCodeIsTheCodeOrMinusOne) {
    // The braces fill a process status: an optional exit code, then a signal. A negative code
    // comes back unchanged, and an absent one gives -1 whatever the signal is.
    EXPECT_EQ(suite::exit_code({3, 0}), 3);
    EXPECT_EQ(suite::exit_code({-1073741819, 0}), -1073741819);
    EXPECT_EQ(suite::exit_code({std::nullopt, 9}), -1);
}

TEST(Fixtures, StreamTextReplacesIllFormedSequencesAndKeepsEverythingElse) {
    // The lone \xff becomes one replacement character. \xe2\x82 is the start of a three-byte
    // sequence cut short by the space, and the two bytes together also become one. The carriage
    // return stays.
    EXPECT_EQ(suite::stream_text("a\xff\r\n\xe2\x82 b\n"), "a\uFFFD\r\n\uFFFD b\n");
    // The explicit length keeps the NUL; built from the bare literal, the string would end there
    // and be empty.
    EXPECT_EQ(suite::stream_text(std::string("\0x", 2)), std::string("\0x", 2));
}

TEST(Fixtures, RunToolFailureCarriesTheRunFailureMessageAndTheError) {
    const auto tmp = platform::TempDir::create();
    // A name inside a fresh directory is sure to be missing, so starting it and reading it fail
    // for the same reason and os_error_text can supply the expected ending.
    const fs::path missing = tmp.path() / "no-such-tool";
    platform::Command command;
    command.program = platform::path_to_utf8(missing);
    const auto failure = failure_of([&] { suite::run_tool(command, "failed to run live.sh list"); });
    EXPECT_EQ(failure.message, "failed to run live.sh list: " + os_error_text(missing));
}

// The alternative held by expected decides the check: a number means the file must parse, a string
// means the case must fail with that message.
struct ExitCodeFile {
    std::string bytes;
    std::variant<std::int32_t, std::string> expected; // the code, or the failure message
};

TEST(Fixtures, ExitCodeFilesAreTrimmedAndParsedOrFailTheCase) {
    // Trimming covers Unicode white space such as U+00A0 and U+2029, but a byte order mark is not
    // white space and counts as an invalid digit. Digits are decimal, so "002" is 2. The last two
    // rows lie one step outside the 32-bit range of -2147483648 to 2147483647.
    const ExitCodeFile files[] = {
        {"2\n", 2}, {" 2 ", 2}, {"+2", 2}, {"002", 2}, {"-1", -1}, {"\u00A02\u2029", 2},
        {"", "an error result was not expected: cannot parse integer from empty string"},
        {"2 3", "an error result was not expected: invalid digit found in string"},
        {"0x2", "an error result was not expected: invalid digit found in string"},
        {"\xEF\xBB\xBF" "2", "an error result was not expected: invalid digit found in string"},
        {"2147483648", "an error result was not expected: number too large to fit in target type"},
        {"-2147483649", "an error result was not expected: number too small to fit in target type"},
    };
    const auto tmp = platform::TempDir::create();
    const fs::path file = tmp.path() / "case.exitcode";
    for (const auto& c : files) {
        // The rows share one path, so each write has to replace the bytes of the row before.
        platform::write_file(file, c.bytes);
        if (const auto* code = std::get_if<std::int32_t>(&c.expected)) {
            EXPECT_EQ(suite::read_exit_code_file(file), *code) << c.bytes;
        } else {
            EXPECT_EQ(failure_of([&] { suite::read_exit_code_file(file); }).message,
                      std::get<std::string>(c.expected))
                << c.bytes;
        }
    }
}

TEST(Fixtures, UnreadableExitCodeFilesNameThePathAndTheError) {
    const auto tmp = platform::TempDir::create();
    const fs::path missing = tmp.path() / "missing.exitcode";
    EXPECT_EQ(failure_of([&] { suite::read_exit_code_file(missing); }).message,
              "Failed to read " + platform::path_to_utf8(missing) + ": " + os_error_text(missing));

    const fs::path bad = tmp.path() / "bad.exitcode";
    // This file can be read, so the failure comes from the UTF-8 check on its contents and carries
    // a fixed text instead of a system error.
    platform::write_file(bad, "2\xff\n");
    EXPECT_EQ(failure_of([&] { suite::read_exit_code_file(bad); }).message,
              "Failed to read " + platform::path_to_utf8(bad) + ": stream did not contain valid UTF-8");

    // A directory in place of the file: the path exists, yet reading it fails with the platform's
    // own error.
    EXPECT_EQ(failure_of([&] { suite::read_exit_code_file(tmp.path()); }).message,
              "Failed to read " + platform::path_to_utf8(tmp.path()) + ": " +
                  os_error_text(tmp.path()));
}

TEST(Fixtures, MissingGoldenFilesNameTheirFullPath) {
    // A case name turns into a path by adding the extension under the golden directory; the
    // message must show that full path, not the bare name.
    const fs::path code = suite::golden_dir() / "no_such_case.exitcode";
    EXPECT_EQ(failure_of([] { suite::golden_exit_code("no_such_case"); }).message,
              "Failed to read " + platform::path_to_utf8(code) + ": " + os_error_text(code));
    const fs::path out = suite::golden_dir() / "no_such_case.stdout";
    EXPECT_EQ(failure_of([] { suite::golden_stdout("no_such_case"); }).message,
              "Failed to read " + platform::path_to_utf8(out) + ": " + os_error_text(out));
}

TEST(Fixtures, GoldenStdoutIsTheFilesBytesUnchanged) {
    // Read back as raw bytes, so a change to line endings or a trimmed final line break would show
    // up here.
    EXPECT_EQ(suite::golden_stdout("list_empty"),
              platform::read_file(suite::golden_dir() / "list_empty.stdout"));
}

TEST(Fixtures, FileWorkFailsWithTheUnexpectedErrorReport) {
    const auto tmp = platform::TempDir::create();
    const fs::path file = tmp.path() / "file";
    suite::write_bytes(file, "inline-summary");
    EXPECT_EQ(suite::read_text(file), "inline-summary");

    // What fail_unexpected_error puts in front when it is given no message of its own.
    const std::string prefix = "an error result was not expected: ";
    // A regular file cannot be the parent of a directory, so this fails on every platform. The
    // system's wording varies, hence only the prefix is compared.
    EXPECT_EQ(failure_of([&] { suite::make_directories(file / "sub"); }).message.substr(0, prefix.size()),
              prefix);
    EXPECT_EQ(failure_of([&] { suite::write_bytes(tmp.path(), "x"); }).message.substr(0, prefix.size()),
              prefix);
    // A file the tool made is read only when it is a regular one.
    EXPECT_EQ(failure_of([&] { suite::read_text(tmp.path()); }).message,
              prefix + platform::path_to_utf8(tmp.path()) + " is a directory, not a regular file");
    EXPECT_EQ(failure_of([&] { suite::read_text(tmp.path() / "missing"); }).message,
              prefix + platform::path_to_utf8(tmp.path() / "missing") + ": " + os_error_text(tmp.path() / "missing"));
    // \xc3 opens a two-byte sequence that the end of the file cuts off. Unlike the failures above,
    // this report does not name the path.
    platform::write_file(file, "inline-summary\xc3");
    EXPECT_EQ(failure_of([&] { suite::read_text(file); }).message,
              prefix + "stream did not contain valid UTF-8");
}

} // namespace
