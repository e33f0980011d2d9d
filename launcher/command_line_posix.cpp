#include "command_line.h"

#include "posix_support.h"

namespace kestrovan::launcher {

// POSIX programs receive an argument vector, never a command line. The rules below are those
// of CommandLineToArgvW for the arguments after the program name: blanks (space, tab) separate
// arguments outside quotation marks; 2n backslashes before a quotation mark give n backslashes
// and the mark opens or closes quoting; 2n+1 backslashes before it give n backslashes and a
// literal mark; other backslashes are literal; inside quotation marks a doubled mark gives one
// literal mark.
std::vector<std::wstring> split_command_line(const std::wstring& parameters) {
    std::vector<std::wstring> arguments;
    const std::size_t n = parameters.size();
    std::size_t i = 0;
    auto is_blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    while (true) {
        while (i < n && is_blank(parameters[i])) {
            ++i;
        }
        if (i == n) {
            break;
        }
        std::wstring argument;
        bool quoted = false;
        while (i < n && (quoted || !is_blank(parameters[i]))) {
            const wchar_t c = parameters[i];
            if (c == L'\\') {
                std::size_t backslashes = 0;
                while (i < n && parameters[i] == L'\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < n && parameters[i] == L'"') {
                    argument.append(backslashes / 2, L'\\');
                    if (backslashes % 2 == 1) {
                        argument.push_back(L'"');
                        ++i;
                    }
                } else {
                    argument.append(backslashes, L'\\');
                }
            } else if (c == L'"') {
                if (quoted && i + 1 < n && parameters[i + 1] == L'"') {
                    argument.push_back(L'"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument.push_back(c);
                ++i;
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

bool process_arguments(int argc, char** argv, std::vector<std::wstring>& arguments,
                       unsigned long& error) {
    arguments.clear();
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(from_utf8(argv[i]));
    }
    error = 0;
    return true;
}

}  // namespace kestrovan::launcher
