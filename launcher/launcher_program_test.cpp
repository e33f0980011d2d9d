// The real KestrovanLauncher program: exit codes, silence, and what it starts.

#include <gtest/gtest.h>

#include "error_codes.h"
#include "launch_request.h"
#include "pipe.h"
#include "test_support.h"

namespace kestrovan::launcher {
namespace {

using namespace std::chrono_literals;
using testing::exit_code_for;
using testing::ProgramResult;
using testing::run_program;

class LauncherProgramTest : public ::testing::Test {
  protected:
    testing::ScratchDirectory scratch;
    // A temporary directory of its own, which must stay empty: no pipe is ever made in TMPDIR
    // (POSIX makes its pipe's directory in the runtime directory; Windows ignores the variable
    // for pipes).
    testing::ScratchDirectory pipe_area;

    ProgramResult launcher(const std::vector<std::wstring>& arguments,
                           const std::string& input = {}) {
        return run_program(testing::launcher_program(), arguments, input, scratch.path(),
                           {{"TMPDIR", pipe_area.path().string()}});
    }
};

TEST_F(LauncherProgramTest, NoArgumentsExitsWithInvalidParameter) {
    const ProgramResult result = launcher({});
    EXPECT_EQ(result.exit_code, exit_code_for(kErrorInvalidParameter));
    EXPECT_EQ(result.output, "");
}

TEST_F(LauncherProgramTest, HelpAndVersionAloneArePrintedOnStandardOutput) {
    const ProgramResult help = launcher({L"--help"});
    EXPECT_EQ(help.exit_code, 0u);
    EXPECT_EQ(help.output.rfind("Usage: KestrovanLauncher PROGRAM [ARGUMENT...]\n", 0), 0u)
        << help.output;
    EXPECT_NE(help.output.find("--launch-as-user"), std::string::npos);
    // An output file of its own: under Wine the first run's may still be held for a moment.
    testing::ScratchDirectory version_scratch;
    const ProgramResult version =
        run_program(testing::launcher_program(), {L"--version"}, {}, version_scratch.path());
    EXPECT_EQ(version.exit_code, 0u);
    EXPECT_EQ(version.output, "KestrovanLauncher " KESTROVAN_VERSION "\n");
}

TEST_F(LauncherProgramTest, ClientRefusesEmptyAndOversizedInputBeforeCreatingAPipe) {
    const std::pair<std::size_t, ErrorCode> cases[] = {
        {0, kErrorInvalidData},
        {kMaxRequestBytes + 1, kErrorFileTooLarge},
    };
    for (const auto& [size, code] : cases) {
        const ProgramResult result = launcher({L"--launch-as-user"}, std::string(size, 'k'));
        EXPECT_EQ(result.exit_code, exit_code_for(code)) << size;
        EXPECT_EQ(result.output, "");
        EXPECT_TRUE(std::filesystem::is_empty(pipe_area.path())) << size;
    }
}

TEST_F(LauncherProgramTest, BrokerExitsWithTheWaitErrorForAMissingPipe) {
    // A fresh name that nobody created.
    const ProgramResult result = launcher({L"--launch-as-user-broker", make_pipe_name()});
    EXPECT_EQ(result.exit_code, exit_code_for(kErrorFileNotFound));
    EXPECT_EQ(result.output, "");
}

TEST_F(LauncherProgramTest, DirectModeStartsTheProgramWithItsArguments) {
    if (!testing::direct_mode_has_desktop_user()) {
        GTEST_SKIP() << "root without a login session has no desktop user to start programs as "
                        "(direct mode refuses; the POSIX logon tests cover both cases)";
    }
    const std::filesystem::path record = scratch.path() / "probe-record";
    const std::vector<std::wstring> arguments = {L"",          L"two words", L"say \"hi\"",
                                                 L"C:\\dir\\", L"a\\\\\"b",  L"\u00e4\u20ac"};
    std::vector<std::wstring> command{testing::helper_program("launcher_test_probe").wstring(),
                                      record.wstring()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProgramResult result = launcher(command);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.output, "");

    const std::optional<std::string> recorded = testing::wait_for_file(record, 20s);
    ASSERT_TRUE(recorded) << "the program was not started";
    std::vector<std::string> expected{testing::current_user_id()};
    for (const std::wstring& argument : arguments) {
        expected.push_back(testing::utf8(argument));
    }
    EXPECT_EQ(testing::split_records(*recorded), expected);
}

// The whole client: request on standard input, broker started through the desktop shell, the
// logon attempted there. An account that does not exist can never be started, and that must
// come back as a failure, whatever the platform's logon does (Wine's fails without an error
// code).
TEST_F(LauncherProgramTest, ClientReportsAFailedLogonAsAFailure) {
    const std::vector<std::byte> request =
        testing::encode_request({L"kestrovan-no-such-account", L"wrong", scratch.path().wstring(),
                                 testing::helper_program("launcher_test_probe").wstring(), L"1",
                                 (scratch.path() / "must-not-exist").wstring()});
    const ProgramResult result =
        launcher({L"--launch-as-user"},
                 std::string(reinterpret_cast<const char*>(request.data()), request.size()));
    EXPECT_NE(result.exit_code, 0u);
    EXPECT_NE(result.exit_code, exit_code_for(kErrorTimeout));
    EXPECT_NE(result.exit_code, exit_code_for(kErrorBrokenPipe));
    EXPECT_EQ(result.output, "");
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "must-not-exist"));
    EXPECT_TRUE(std::filesystem::is_empty(pipe_area.path()));
}

}  // namespace
}  // namespace kestrovan::launcher
