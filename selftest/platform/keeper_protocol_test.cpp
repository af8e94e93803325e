// The keeper protocol's pure pieces: a run read back as it was written, a
// payload that disagrees with its header refused, report records taken
// whole however the stream is cut, and descriptors passed with nothing
// extra kept.
#include "platform/linux/keeper_protocol.h"

#include "platform/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace platform::lin;

// The program path is the same for each row, and allow_network keeps its default, so a test that
// wants it changed sets it on the returned command.
ResolvedCommand command(std::vector<std::string> args, std::vector<std::string> env,
                        std::optional<std::string> dir, std::vector<std::string> roots) {
    ResolvedCommand c;
    c.program = "/bin/tool";
    c.args = std::move(args);
    c.env = std::move(env);
    c.working_dir = std::move(dir);
    c.write_roots = std::move(roots);
    return c;
}

TEST(KeeperProtocol, ARunIsReadBackAsItWasWritten) {
    // The rows hold what a length or a separator could lose: an empty argument, bytes that are not
    // UTF-8, a variable with an empty value. They also tell no working directory (nullopt) from an
    // empty one.
    std::vector<ResolvedCommand> rows = {
        command({"tool"}, {}, std::nullopt, {}),
        command({"tool", "", "two words", "\xff\xfe"}, {"A=1", "EMPTY="}, std::string("/w d"), {}),
        command({"tool", "-x"}, {"HOME=/h"}, std::string(""), {"/h", "/tmp/t"}),
        command({"tool", "-x"}, {"HOME=/h"}, std::string(""), {"/h", "/tmp/t"}),
    };
    // The last row is built like the one before it, so the two differ only by what this line sets.
    rows.back().allow_network = true;
    for (const ResolvedCommand& row : rows) {
        RunHeader header;
        const std::string payload = encode_run(row, header);
        RunRequest back;
        // A request that was not decoded has no fields worth comparing, so the test stops here.
        // The argument count printed on failure (1, 4, 2, 2) points to the row.
        ASSERT_TRUE(decode_run(header, payload, back)) << row.args.size();
        EXPECT_EQ(back.program, row.program);
        EXPECT_EQ(back.args, row.args);
        EXPECT_EQ(back.env, row.env);
        // Both sides are optionals: an empty string read back as nullopt, or the reverse, fails
        // here.
        EXPECT_EQ(back.working_dir, row.working_dir);
        EXPECT_EQ(back.roots, row.write_roots);
        EXPECT_EQ(back.allow_network, row.allow_network);
    }
}

TEST(KeeperProtocol, APayloadThatDisagreesWithItsHeaderIsRefused) {
    RunHeader good;
    const std::string payload = encode_run(command({"tool", "a"}, {"A=1"}, std::nullopt, {}), good);
    struct Row {
        const char* title;
        std::function<void(RunHeader&, std::string&)> change;
    };
    // Each change starts from a matching pair and breaks one agreement. "no argument" counts the
    // two arguments as variables, so the total number of strings still fits the payload. The rows
    // that add or drop a byte also correct h.payload, so the size agrees and the strings
    // themselves must give the mismatch away.
    const std::vector<Row> rows = {
        {"another magic", [](RunHeader& h, std::string&) { h.magic ^= 1; }},
        {"one argument more", [](RunHeader& h, std::string&) { ++h.argc; }},
        {"no argument", [](RunHeader& h, std::string&) { h.argc = 0; h.envc += 2; }},
        {"a working directory said but not sent", [](RunHeader& h, std::string&) { h.has_working_dir = 1; }},
        {"bytes after the last string", [](RunHeader& h, std::string& p) { p += "x"; h.payload = p.size(); }},
        {"the last string not ended", [](RunHeader& h, std::string& p) { p.pop_back(); h.payload = p.size(); }},
        {"a size that is not the payload's", [](RunHeader& h, std::string&) { ++h.payload; }},
    };
    for (const Row& row : rows) {
        // Fresh copies for each row, or one row's damage would make the next row fail for the
        // wrong reason.
        RunHeader header = good;
        std::string bytes = payload;
        row.change(header, bytes);
        RunRequest back;
        EXPECT_FALSE(decode_run(header, bytes, back)) << row.title;
    }
}

TEST(KeeperProtocol, ReportsAreTakenWholeHoweverTheStreamIsCut) {
    // The records mix kinds with and without a text, so a cut can fall inside a record's fixed
    // part, inside its text or between two records. The value 3 << 8 is 768, the wait status of a
    // tool that exited with code 3.
    const std::string stream = encode_report(ReportKind::started, 0, 4242) +
                               encode_report(ReportKind::refused, 0, 0, "the tool tried to write outside") +
                               encode_report(ReportKind::exited, 3 << 8, 0) +
                               encode_report(ReportKind::leftovers, 0, 0, "sleep (pid 7)") +
                               encode_report(ReportKind::ended, 3 << 8, 1);
    // A cut of 1 delivers the stream byte by byte, a cut of stream.size() delivers it in one
    // piece, and the sizes between move the seams through the records.
    for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
        // The inbox lives across the calls: decode_reports removes the whole records from it and
        // leaves an unfinished one for the next append. An unfinished record is no error, so each
        // call has to return true.
        std::string inbox;
        std::vector<ReceivedReport> reports;
        for (std::size_t at = 0; at < stream.size(); at += cut) {
            // append stops at the end of the stream, so the last piece may be shorter than the
            // cut.
            inbox.append(stream, at, cut);
            ASSERT_TRUE(decode_reports(inbox, reports)) << cut;
        }
        EXPECT_TRUE(inbox.empty()) << cut;
        ASSERT_EQ(reports.size(), 5u) << cut;
        EXPECT_EQ(reports[0].report.number, 4242);
        EXPECT_EQ(reports[1].text, "the tool tried to write outside");
        EXPECT_EQ(reports[2].report.value, 3 << 8);
        EXPECT_EQ(reports[3].text, "sleep (pid 7)");
        EXPECT_EQ(reports[4].report.kind, ReportKind::ended);
        EXPECT_EQ(reports[4].report.number, 1);
    }
    // A text longer than a record carries is cut.
    const std::string long_text(max_report_text + 10, 'x');
    std::string inbox = encode_report(ReportKind::refused, 0, 0, long_text);
    std::vector<ReceivedReport> reports;
    ASSERT_TRUE(decode_reports(inbox, reports));
    ASSERT_EQ(reports.size(), 1u);
    // The ten bytes too many are gone. This also shows that a text of exactly the maximum is
    // accepted, where the next test has one byte more refused.
    EXPECT_EQ(reports[0].text.size(), static_cast<std::size_t>(max_report_text));
}

TEST(KeeperProtocol, ARecordNoKeeperSendsPutsTheStreamOutOfStep) {
    // Two kinds that are no ReportKind, then two text lengths out of range: below zero and one
    // above the maximum. For the kinds with a text, number is its length.
    const Report rows[] = {
        {static_cast<ReportKind>(0), 0, 0},
        {static_cast<ReportKind>(99), 0, 0},
        {ReportKind::refused, 0, -1},
        {ReportKind::leftovers, 0, max_report_text + 1},
    };
    for (const Report& row : rows) {
        // A good record goes first, to show that a failure keeps what was decoded before it.
        std::string inbox = encode_report(ReportKind::started, 0, 1);
        inbox.append(reinterpret_cast<const char*>(&row), sizeof row);
        std::vector<ReceivedReport> reports;
        EXPECT_FALSE(decode_reports(inbox, reports)) << static_cast<int>(row.kind) << " " << row.number;
        EXPECT_EQ(reports.size(), 1u) << "the records before it are still taken";
    }
}

// The flag belongs to the descriptor and not to the open file, so a received copy has its own,
// whatever the sender's had.
bool close_on_exec(const Fd& fd) { return (::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0; }

TEST(KeeperProtocol, DescriptorsComeCloseOnExecAndNoneBeyondThoseAskedFor) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Fd ours(pair[0]), theirs(pair[1]);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0); // without close-on-exec, as a tool's streams may be
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    // The read end is sent twice and still counts as two: each entry arrives as a descriptor of
    // its own.
    const int three[3] = {read_end.get(), write_end.get(), read_end.get()};
    const char header[4] = {'a', 'b', 'c', 'd'};
    struct Row {
        std::size_t max;
        std::size_t got;
    };
    // Three are sent each time. A count of max + 1 tells the caller that more came than it asked
    // for: with max 1 got is 2, with max 0 it is 1, and with max 3 it is just 3.
    for (const Row row : {Row{3, 3}, Row{1, 2}, Row{0, 1}}) {
        ASSERT_EQ(send_with_descriptors(ours.get(), header, sizeof header, three, 3), 4);
        char back[4] = {};
        Fd fds[3];
        std::size_t got = 0;
        ASSERT_EQ(receive_with_descriptors(theirs.get(), back, sizeof back, fds, row.max, got), 4);
        EXPECT_EQ(std::memcmp(back, header, 4), 0);
        EXPECT_EQ(got, row.got) << "asked for " << row.max;
        // got can be one more than the number of descriptors stored, so the loop stops at the
        // smaller of the two.
        for (std::size_t i = 0; i < std::min(row.max, got); ++i) EXPECT_TRUE(close_on_exec(fds[i])) << i;
        for (std::size_t i = row.max; i < 3; ++i) EXPECT_EQ(fds[i].get(), -1) << "kept beyond " << row.max;
    }
    // One descriptor with one byte, as the confined child hands its listener back.
    ASSERT_TRUE(send_descriptor(ours.get(), write_end.get()));
    Fd listener(receive_descriptor(theirs.get()));
    ASSERT_GE(listener.get(), 0);
    EXPECT_TRUE(close_on_exec(listener));
    // This closes the sending side, so the next receive meets the end of the stream. The result is
    // -1 there too, and errno 0 is what sets it apart from a failed call.
    ours.reset();
    EXPECT_EQ(receive_descriptor(theirs.get()), -1);
    EXPECT_EQ(errno, 0) << "end of the stream";
}

} // namespace
