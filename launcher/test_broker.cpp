// Test helper: a broker that runs the real protocol but, in place of starting a program under
// an account, records the request it received.
//   launcher_test_broker --launch-as-user-broker <pipe name>
// For a well-formed request it writes "<user>\0<password>\0<directory>\0<application>\0
// <argument>\0..." (UTF-8) to "broker-received" in the request's working directory and
// replies kTestBrokerReply.

#include <string>
#include <vector>

#include "command_line.h"
#include "launcher.h"
#include "test_support.h"

namespace {

using namespace kestrovan::launcher;

class RecordingApi : public LaunchApi {
  public:
    ShellResult shell_execute_from_desktop(const std::wstring&, const std::wstring&) override {
        return kShellFail;
    }
    ErrorCode launch_with_logon(LaunchRequest& request) override {
        std::string record;
        for (const std::wstring* field : {&request.user_name, &request.password,
                                          &request.current_directory, &request.application}) {
            record += testing::utf8(*field);
            record.push_back('\0');
        }
        for (const std::wstring& argument : request.arguments) {
            record += testing::utf8(argument);
            record.push_back('\0');
        }
        testing::write_file_atomically(
            std::filesystem::path(request.current_directory) / testing::kBrokerRecordName, record);
        return testing::kTestBrokerReply;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::wstring> arguments;
    unsigned long error = 0;
    if (!process_arguments(argc, argv, arguments, error) || arguments.size() != 2 ||
        arguments[0] != L"--launch-as-user-broker") {
        return 87;
    }
    RecordingApi api;
    return static_cast<int>(run_launch_broker(arguments[1], api));
}
