/*
 * Tests how the launcher picks its mode, reads a request and passes it from client to broker, and
 * which code comes back when something is refused. FakeApi takes the place of the system's launch
 * calls and keeps what it was asked to start, and FakeInput does the same for standard input. The
 * client tests hand an encoded request to serve_launch_request, then check the returned code and
 * that the buffer was zeroed. The broker tests run run_launch_broker against a pipe the test
 * serves itself, or one that nobody created. ClientBrokerTest joins both sides across two
 * processes, and a closing table sets the codes expected on Windows and POSIX side by side.
 */
#include "launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "command_line.h"
#include "shell_launch.h"
#include "test_support.h"

namespace kestrovan::launcher {
namespace {

using namespace std::chrono_literals;

// Records the shell starts and answers with a chosen result; no logon is expected.
class FakeApi : public LaunchApi {
  public:
    ShellResult shell_result = kShellOk;
    // File and parameters of each start, in call order. FakeApi does not override start_broker,
    // yet the client tests look for the broker's start here, so they rely on the inherited
    // start_broker going through shell_execute_from_desktop.
    std::vector<std::pair<std::wstring, std::wstring>> shell_calls;
    int logon_calls = 0;

    ShellResult shell_execute_from_desktop(const std::wstring& file,
                                           const std::wstring& parameters) override {
        shell_calls.emplace_back(file, parameters);
        return shell_result;
    }
    // Answers success, so a logon that should not have happened shows twice: in logon_calls and in
    // a code that the refusing tests do not expect.
    ErrorCode launch_with_logon(LaunchRequest&) override {
        ++logon_calls;
        return 0;
    }
};

// Also true for an empty vector, so a request that was cut to size zero passes as well as one
// overwritten in place.
bool all_zero(const std::vector<std::byte>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

TEST(LauncherTest, SelectsTheModeFromTheArguments) {
    struct Case {
        std::vector<std::wstring> arguments;
        std::wstring program;     // expected direct-mode program
        std::wstring parameters;  // and its parameters
    };
    // Parameters are one command-line string with each argument in quotation marks, even a plain
    // one such as p. The empty argument has to become "" or it would vanish: {app, "a b", ""}
    // gives "a b" "" as parameters.
    const Case cases[] = {
        {{L"C:\\app.exe"}, L"C:\\app.exe", L""},
        {{L"app", L"a b", L""}, L"app", L"\"a b\" \"\""},
        // Broker mode needs exactly two arguments; otherwise the option is a program name.
        {{L"--launch-as-user-broker"}, L"--launch-as-user-broker", L""},
        {{L"--launch-as-user-broker", L"p", L"x"}, L"--launch-as-user-broker", L"\"p\" \"x\""},
        // Options are case-sensitive.
        {{L"--LAUNCH-AS-USER"}, L"--LAUNCH-AS-USER", L""},
        // --help and --version only alone; otherwise they name a program, as before.
        {{L"--help", L"x"}, L"--help", L"\"x\""},
        {{L"--version", L"x"}, L"--version", L"\"x\""},
    };
    for (const Case& c : cases) {
        // A new fake for each case, so that the count of one start belongs to this case alone.
        FakeApi api;
        EXPECT_EQ(run_launcher(c.arguments, api), 0u);
        ASSERT_EQ(api.shell_calls.size(), 1u);
        EXPECT_EQ(api.shell_calls[0].first, c.program);
        EXPECT_EQ(api.shell_calls[0].second, c.parameters);
    }
    // Kept out of the table because the loop demands one shell start, and here there must be none.
    FakeApi api;
    EXPECT_EQ(run_launcher({}, api), kErrorInvalidParameter);
    EXPECT_TRUE(api.shell_calls.empty());
}

TEST(LauncherTest, DirectModeExitsWithTheShellFailure) {
    // A shell result that means success, including 1, becomes exit code 0. A failure keeps its
    // full 32 bits: error 2 wrapped as a shell result is 0x80070000 + 2 = 0x80070002, and that
    // whole value is the exit code.
    const std::pair<ShellResult, ErrorCode> cases[] = {
        {kShellOk, 0},
        {1 /* S_FALSE */, 0},
        {kShellFail, 0x80004005u},  // no desktop window
        {shell_result_from_error(kErrorFileNotFound), 0x80070002u},
    };
    for (const auto& [shell, exit_code] : cases) {
        FakeApi api;
        api.shell_result = shell;
        EXPECT_EQ(run_launcher({L"app.exe"}, api), exit_code) << shell;
    }
}

// cmd.exe reads a batch file's command line again. Inside quotation marks it takes & as text, so
// a&calc can be passed quoted, but it still expands %USERNAME% there, so no quoting helps and the
// start is refused.
TEST(LauncherTest, DirectModeQuotesBatchArgumentsForCmdOrRefusesThem) {
    FakeApi api;
    EXPECT_EQ(run_launcher({L"C:\\x\\run.bat", L"a&calc", L"b c"}, api), 0u);
    ASSERT_EQ(api.shell_calls.size(), 1u);
    EXPECT_EQ(api.shell_calls[0].second, L"\"a&calc\" \"b c\"");

    // One bad argument refuses the whole start: "ok" alone would pass, but the shell must not be
    // called with part of the command line.
    FakeApi refusing;
    EXPECT_EQ(run_launcher({L"C:\\x\\run.bat", L"ok", L"%USERNAME%"}, refusing),
              static_cast<ErrorCode>(shell_result_from_error(kErrorBadArguments)));
    EXPECT_TRUE(refusing.shell_calls.empty());
}

// Hands out a fixed input in chunks, then an end or an error.
class FakeInput : public ByteReader {
  public:
    FakeInput(std::size_t size, ErrorCode final_error) : left_(size), final_error_(final_error) {}
    // Data comes first and final_error_ only once nothing is left. With a 4096-byte buffer, 5000
    // bytes arrive as 4096, then 904, then a read of 0 bytes that carries final_error_. An error
    // is thus never returned together with bytes.
    ErrorCode read(std::byte* buffer, std::size_t size, std::size_t& got) override {
        got = std::min(size, left_);
        std::fill(buffer, buffer + got, std::byte{'k'});
        left_ -= got;
        return got == 0 ? final_error_ : kErrorSuccess;
    }

  private:
    std::size_t left_;
    ErrorCode final_error_;
};

TEST(LauncherTest, ReadLaunchInputLimits) {
    struct Case {
        std::size_t size;
        ErrorCode final_error;
        ErrorCode expected;
    };
    // The end of input may be a clean end or a broken pipe, and both count the same: after data
    // they complete the request, with no data they make it invalid. Another error fails the read
    // even after 100 good bytes. The two rows at kMaxRequestBytes pin the limit as inclusive.
    const Case cases[] = {
        {0, kErrorSuccess, kErrorInvalidData},
        {0, kErrorBrokenPipe, kErrorInvalidData},
        {1, kErrorSuccess, kErrorSuccess},
        {5000, kErrorBrokenPipe, kErrorSuccess},  // a closed writer ends the input
        {kMaxRequestBytes, kErrorSuccess, kErrorSuccess},
        {kMaxRequestBytes + 1, kErrorSuccess, kErrorFileTooLarge},
        {100, kErrorAccessDenied, kErrorAccessDenied},
    };
    for (const Case& c : cases) {
        FakeInput input(c.size, c.final_error);
        std::vector<std::byte> request;
        EXPECT_EQ(read_launch_input(input, request), c.expected) << c.size;
        // After a failure the buffer must be empty, so a caller cannot go on with part of a
        // request.
        EXPECT_EQ(request.size(), c.expected == kErrorSuccess ? c.size : 0u) << c.size;
    }
}

TEST(LauncherTest, ClientGivesUpWhenTheBrokerNeverConnects) {
    FakeApi api;  // accepts the start but starts nothing
    // Fields in order: account, password, working directory, application, number of arguments,
    // then the arguments themselves, here none.
    std::vector<std::byte> request = testing::encode_request({L"u", L"secret", L"d", L"a", L"0"});
    ClientOptions options;
    options.connect_timeout_ms = 200;
    options.broker_program = L"broker";
    EXPECT_EQ(serve_launch_request(request, api, options), kErrorTimeout);
    ASSERT_EQ(api.shell_calls.size(), 1u);
    // The broker's parameters are split again as the broker would do it, so this checks the
    // quoting of the pipe name along with its form.
    const std::vector<std::wstring> broker_arguments =
        split_command_line(api.shell_calls[0].second);
    ASSERT_EQ(broker_arguments.size(), 2u);
    EXPECT_EQ(broker_arguments[0], L"--launch-as-user-broker");
    const std::wstring& name = broker_arguments[1];
    // "...Kestrovan-Deelevate-{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" on Windows; the POSIX
    // socket lives in a directory of that name.
    const std::size_t at = name.find(L"Kestrovan-Deelevate-{");
    ASSERT_NE(at, std::wstring::npos) << testing::utf8(name);
    // "Kestrovan-Deelevate-" has 20 characters, so the text starts at the brace; 32 digits, 4
    // hyphens and 2 braces make 38. substr returns less when the name ends early, which the size
    // check catches. The last check covers which characters occur, not where they stand.
    const std::wstring guid = name.substr(at + 20, 38);
    EXPECT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid.find_first_not_of(L"{}-0123456789ABCDEF"), std::wstring::npos);
    // The request holds the password, so it must be wiped on failure too, here after a timeout.
    EXPECT_TRUE(all_zero(request));
}

TEST(LauncherTest, ClientReturnsTheShellFailureForTheBroker) {
    FakeApi api;
    api.shell_result = static_cast<ShellResult>(0x80070005u);
    std::vector<std::byte> request = testing::encode_request({L"u", L"secret", L"d", L"a", L"0"});
    EXPECT_EQ(serve_launch_request(request, api, {1000, L"broker"}), 0x80070005u);
    EXPECT_TRUE(all_zero(request));
}

// Another process of the same account that learnt the pipe's name connects first: it is not
// the broker program the client started, so it gets nothing.
TEST(LauncherTest, ClientServesOnlyTheBrokerProgramItStarted) {
    class ImpostorApi : public FakeApi {
      public:
        std::future<ErrorCode> impostor;
        // Ignores the program it is asked to start and runs the broker code inside this test
        // process, with the right pipe name. The client therefore sees a working broker whose
        // program is not the one named in its options.
        ShellResult start_broker(const std::wstring&, const std::wstring& parameters) override {
            const std::wstring name = split_command_line(parameters).at(1);
            // Must run on its own thread: the client waits for the connection only after
            // start_broker returns. The name is copied because it is a local variable, while *this
            // outlives the thread's work, as the test calls get() before api goes away.
            impostor = std::async(std::launch::async,
                                  [this, name] { return run_launch_broker(name, *this, 10000); });
            return kShellOk;
        }
    };
    ImpostorApi api;
    std::vector<std::byte> request = testing::encode_request({L"u", L"secret", L"d", L"a", L"0"});
    ClientOptions options{10000, testing::helper_program("launcher_test_broker").wstring()};
    EXPECT_EQ(serve_launch_request(request, api, options), kErrorAccessDenied);
    // get() on a future without a task is undefined, which would be the case if the client had
    // never called start_broker. Waiting for the impostor also makes the later read of logon_calls
    // free of a race.
    ASSERT_TRUE(api.impostor.valid());
    EXPECT_NE(api.impostor.get(), kErrorSuccess);
    EXPECT_EQ(api.logon_calls, 0);
    EXPECT_TRUE(all_zero(request));
}

// A broker that could log nobody on (POSIX without root) can only refuse: the client answers
// for it and hands the request to no process at all.
TEST(LauncherTest, ClientAnswersForABrokerThatCouldNotLogOn) {
    class WithoutLogonApi : public FakeApi {
      public:
        bool broker_can_log_on() override { return false; }
    };
    // The request is judged before the missing right is reported: the second one announces 1
    // argument and brings none, so it is answered as invalid data and not with
    // kErrorPrivilegeNotHeld.
    const std::pair<std::vector<std::wstring>, ErrorCode> cases[] = {
        {{L"u", L"secret", L"d", L"a", L"0"}, kErrorPrivilegeNotHeld},
        {{L"u", L"secret", L"d", L"a", L"1"}, kErrorInvalidData},
    };
    for (const auto& [fields, code] : cases) {
        WithoutLogonApi api;
        std::vector<std::byte> request = testing::encode_request(fields);
        EXPECT_EQ(serve_launch_request(request, api, {1000, L"broker"}), code);
        EXPECT_TRUE(api.shell_calls.empty());
        EXPECT_EQ(api.logon_calls, 0);
        EXPECT_TRUE(all_zero(request));
    }
}

TEST(LauncherTest, BrokerRefusesABadLengthAndStartsNothing) {
    struct Case {
        const char* name;
        std::vector<std::byte> sent;
    };
    // The length is sent as 4 bytes, lowest first, so {1, 0, 0x10, 0} is 0x00100001 = 1048577. The
    // short case ends after 2 of the 4 bytes and must be reported as invalid data too, not as a
    // pipe error.
    const Case cases[] = {
        {"zero length", {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}}},
        {"above the limit", {std::byte{1}, std::byte{0}, std::byte{0x10}, std::byte{0}}},
        {"short length", {std::byte{4}, std::byte{0}}},
    };
    for (const Case& c : cases) {
        const std::wstring name = make_pipe_name();
        PipeServer server;
        // The pipe is made before the broker starts, because a broker that finds no pipe answers
        // kErrorFileNotFound, as the next test shows.
        ASSERT_EQ(server.create(name), 0u);
        ASSERT_EQ(server.begin_connect(), 0u);
        FakeApi api;
        // Capturing by reference holds even if an ASSERT below leaves early: broker is declared
        // last, so it is destroyed first, and the destructor of a future from std::async waits for
        // the task.
        auto broker =
            std::async(std::launch::async, [&] { return run_launch_broker(name, api, 60000); });
        ASSERT_EQ(server.wait_for_client(60000), 0u) << c.name;
        ASSERT_EQ(server.write_all(c.sent.data(), c.sent.size()), 0u) << c.name;
        server.finish();
        EXPECT_EQ(broker.get(), kErrorInvalidData) << c.name;
        EXPECT_EQ(api.logon_calls, 0) << c.name;
    }
}

TEST(LauncherTest, BrokerReportsAMissingPipe) {
    FakeApi api;
    // Only the name is made; without a PipeServer behind it there is nothing to connect to.
    std::wstring name = make_pipe_name();
    EXPECT_EQ(run_launch_broker(name, api, 1000), kErrorFileNotFound);
}

// The client side in this process, the broker a separate program started through the real
// desktop shell (on POSIX: the detached start), talking over the real pipe.
class ClientBrokerTest : public ::testing::Test {
  protected:
    // The recording broker logs nobody on, so it runs whatever this process's rights.
    struct RecordingBrokerApi : SystemLaunchApi {
        bool broker_can_log_on() override { return true; }
    };
    testing::ShellApartment apartment;
    RecordingBrokerApi api;
    testing::ScratchDirectory scratch;
    ClientOptions options{kPipeTimeoutMs,
                          testing::helper_program("launcher_test_broker").wstring()};
};

TEST_F(ClientBrokerTest, RequestReachesTheBrokerAndItsReplyIsReturned) {
    // Quotation marks, a closing backslash, non-ASCII letters and an empty argument are what
    // careless quoting or encoding would damage. The third field, the working directory, is the
    // scratch directory, where the broker's record is then looked for.
    const std::vector<std::wstring> fields = {L"someone",
                                              L"pa\"ss w\u00f6rd\\",
                                              scratch.path().wstring(),
                                              L"C:\\Program Files\\x.exe",
                                              L"3",
                                              L"",
                                              L"two words",
                                              L"\u20ac\\\""};
    std::vector<std::byte> request = testing::encode_request(fields);
    EXPECT_EQ(serve_launch_request(request, api, options), testing::kTestBrokerReply);
    EXPECT_TRUE(all_zero(request));

    const std::optional<std::string> record =
        testing::wait_for_file(scratch.path() / testing::kBrokerRecordName, 60s);
    ASSERT_TRUE(record);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Field 4 is the argument count "3". It is part of the encoding and not of the decoded
        // request, so the record has the other seven fields.
        if (i != 4) {
            expected.push_back(testing::utf8(fields[i]));
        }
    }
    EXPECT_EQ(testing::split_records(*record), expected);
}

TEST_F(ClientBrokerTest, MalformedRequestIsAnsweredWithInvalidData) {
    // Announces 2 arguments but carries one.
    std::vector<std::byte> request =
        testing::encode_request({L"u", L"p", scratch.path().wstring(), L"a", L"2", L"only one"});
    EXPECT_EQ(serve_launch_request(request, api, options), kErrorInvalidData);
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / testing::kBrokerRecordName));
}

// One table of inputs and the code each build answers. Both builds answer alike wherever the
// platform allows it; a row that differs says why.
TEST(LauncherParityTest, BothBuildsAnswerEveryInputAlike) {
    if (!logon_available()) {
        GTEST_SKIP() << "POSIX without root: every request is answered 1314 before it is judged";
    }
    testing::ShellApartment apartment;
    testing::ScratchDirectory scratch;
    const std::wstring probe = testing::helper_program("launcher_test_probe").wstring();
    const std::wstring directory = scratch.path().wstring();
    const std::wstring batch = (scratch.path() / "run.bat").wstring();
    // Empty is enough, since the rows that use it expect a refusal before anything could run it.
    testing::write_file_atomically(scratch.path() / "run.bat", "");
    // Direct mode returns a code wrapped as a shell result, while a request returns it plain. The
    // same fault thus reads shell_error(kErrorBadPathname) in a direct row and kErrorBadPathname
    // in a request row.
    const auto shell_error = [](ErrorCode code) {
        return static_cast<ErrorCode>(shell_result_from_error(code));
    };
    // Direct mode up to the shell's start (which the fake accepts), and requests up to the
    // logon (an account that does not exist: only what is refused before it is compared).
    const auto direct = [](std::vector<std::wstring> arguments) {
        // Copies the arguments, because the returned function runs later, in the loop over the
        // rows, when the parameter is gone.
        return [arguments] {
            FakeApi api;
            return run_launcher(arguments, api);
        };
    };
    const auto request = [&](std::wstring application, std::wstring working_directory,
                             std::vector<std::wstring> arguments) {
        return [=] {
            // Built anew for each run, as launch_with_logon takes the request by reference and may
            // change it.
            LaunchRequest launch{L"kestrovan-no-such-account", L"secret", working_directory,
                                 application, arguments};
            return launch_with_logon(launch);
        };
    };
    const std::wstring lone_surrogate{L'a', static_cast<wchar_t>(0xDC80)};
    // The code for an unknown account depends on the platform, so it is measured with a request
    // that has no other fault. On Windows the lone surrogate row must end in this same code, which
    // shows that the argument itself was not refused.
    const ErrorCode logon_failure = request(probe, directory, {L"plain"})();
    ASSERT_NE(logon_failure, kErrorSuccess);

    struct Row {
        const char* input;
        std::function<ErrorCode()> run;
        ErrorCode posix;
        ErrorCode windows;
        const char* why_they_differ;
    };
    // A bare name is held to stricter rules than the full path of a program: say "hi" is refused
    // for prog but accepted for the probe's path.
    const Row rows[] = {
        {"no arguments", direct({}), kErrorInvalidParameter, kErrorInvalidParameter, nullptr},
        {"client: empty input",
         [] {
             FakeInput input(0, kErrorSuccess);
             std::vector<std::byte> bytes;
             return read_launch_input(input, bytes);
         },
         kErrorInvalidData, kErrorInvalidData, nullptr},
        {"client: no standard input (the program)",
         [&] {
             // Runs the real program, since a missing standard input is a state of the whole
             // process that FakeInput cannot imitate.
             return testing::run_program_without_input(testing::launcher_program(),
                                                       {L"--launch-as-user"}, scratch.path())
                 .exit_code;
         },
         kErrorInvalidHandle, kErrorInvalidHandle, nullptr},
        {"direct: empty program", direct({L""}), shell_error(kErrorBadPathname),
         shell_error(kErrorBadPathname), nullptr},
        {"direct: bare name, plain argument", direct({L"prog", L"a b"}), 0, 0, nullptr},
        {"direct: bare name, argument with %", direct({L"prog", L"100%"}),
         shell_error(kErrorBadArguments), shell_error(kErrorBadArguments), nullptr},
        {"direct: bare name, argument with a quotation mark", direct({L"prog", L"say \"hi\""}),
         shell_error(kErrorBadArguments), shell_error(kErrorBadArguments), nullptr},
        {"direct: bare name, argument ending in a backslash", direct({L"prog", L"C:\\dir\\"}),
         shell_error(kErrorBadArguments), shell_error(kErrorBadArguments), nullptr},
        {"direct: full path of a program, argument with a quotation mark",
         direct({probe, L"say \"hi\""}), 0, 0, nullptr},
        {"direct: batch file, argument with %", direct({batch, L"100%"}),
         shell_error(kErrorBadArguments), shell_error(kErrorBadArguments), nullptr},
        {"request: relative application", request(L"launcher_test_probe", directory, {}),
         kErrorBadPathname, kErrorBadPathname, nullptr},
        {"request: empty application", request(L"", directory, {}), kErrorBadPathname,
         kErrorBadPathname, nullptr},
        {"request: relative working directory", request(probe, L"tmp", {}), kErrorBadPathname,
         kErrorBadPathname, nullptr},
        {"request: empty working directory", request(probe, L"", {}), kErrorBadPathname,
         kErrorBadPathname, nullptr},
        {"request: batch file, argument with %", request(batch, directory, {L"100%"}),
         kErrorBadArguments, kErrorBadArguments, nullptr},
        {"request: lone surrogate in an argument", request(probe, directory, {lone_surrogate}),
         kErrorNoUnicodeTranslation, logon_failure,
         "Windows hands UTF-16 to the program as it is; POSIX passes UTF-8 bytes, and a lone "
         "surrogate has none"},
    };
    // wchar_t has 2 bytes on Windows and 4 on Linux. A value instead of #ifdef keeps both columns
    // compiled in either build.
    const bool windows = sizeof(wchar_t) == 2;
    for (const Row& row : rows) {
        const ErrorCode expected = windows ? row.windows : row.posix;
        EXPECT_EQ(row.run(), expected) << row.input;
        // Compares the table's two columns, not the result, so a missing or needless reason fails
        // whichever build runs the test.
        EXPECT_EQ(row.why_they_differ != nullptr, row.posix != row.windows)
            << row.input << ": a difference needs its reason, and only a difference";
    }
}

}  // namespace
}  // namespace kestrovan::launcher
