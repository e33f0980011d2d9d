// Test helper: records who it runs as and the arguments it received.
//   launcher_test_probe <record file> [arguments...]
// writes "<user id>\0<argument>\0..." (UTF-8) to the record file.

#include <string>
#include <vector>

#include "command_line.h"
#include "test_support.h"

int main(int argc, char** argv) {
    using namespace kestrovan::launcher;
    std::vector<std::wstring> arguments;
    unsigned long error = 0;
    if (!process_arguments(argc, argv, arguments, error) || arguments.empty()) {
        return 2;
    }
    std::string record = testing::current_user_id();
    record.push_back('\0');
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        record += testing::utf8(arguments[i]);
        record.push_back('\0');
    }
    testing::write_file_atomically(arguments[0], record);
    return 0;
}
