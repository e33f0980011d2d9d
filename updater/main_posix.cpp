#include <string>
#include <vector>

#include "updater/text.h"
#include "updater/updater.h"

// Arguments arrive in UTF-8 and are converted to wide strings; an argument
// that is not valid UTF-8 makes the command line invalid, as a failed split
// does on Windows.
int main(int argc, char** argv) {
    std::vector<std::wstring> arguments;
    try {
        for (int i = 0; i < argc; ++i)
            arguments.push_back(kestrovan::updater::utf8ToWide(argv[i]));
    } catch (...) {
        return kestrovan::updater::runUpdaterWithSystemServices(0, nullptr);
    }
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& argument : arguments)
        pointers.push_back(argument.c_str());
    return kestrovan::updater::runUpdaterWithSystemServices(argc, pointers.data());
}
