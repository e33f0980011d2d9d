#include "shell_launch.h"

#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "command_line.h"
#include "posix_support.h"
#include "secure_wipe.h"

namespace kestrovan::launcher {
namespace {

// The PAM service of the logon: "kestrovan-launcher", shipped as launcher/pam/kestrovan-launcher
// for /etc/pam.d. Where it is not installed, PAM uses its "other" service (on Debian the
// system's common-auth, common-account, common-password and common-session; elsewhere
// usually a denial, so nobody is started). Not "su" or "runuser": their pam_rootok would let
// the broker, which runs as root, pass without a password.
constexpr const char* kPamService = "kestrovan-launcher";

// Variables of the caller that a program started on the desktop keeps: where to draw and
// which language to speak. Everything else (LD_PRELOAD, PATH, the caller's secrets) stays
// behind.
const std::vector<std::string>& desktop_variables() {
    static const std::vector<std::string> names = {
        "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANG", "LANGUAGE", "LC_ALL", "TERM"};
    return names;
}

struct Conversation {
    const char* password;
};

// Answers every hidden prompt with the password and every visible one with nothing. PAM
// takes ownership of the replies and wipes the password copy before freeing it.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0) {
        return PAM_CONV_ERR;
    }
    auto* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (replies == nullptr) {
        return PAM_BUF_ERR;
    }
    const auto* conversation = static_cast<const Conversation*>(data);
    if (conversation->password == nullptr) {
        std::free(replies);
        return PAM_CONV_ERR;  // asked again after the password was dropped
    }
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                answer = conversation->password;
                break;
            case PAM_PROMPT_ECHO_ON:
                answer = "";
                break;
            default:
                break;
        }
        if (answer != nullptr) {
            replies[i].resp = strdup(answer);
            if (replies[i].resp == nullptr) {
                for (int k = 0; k < i; ++k) {
                    if (replies[k].resp != nullptr) {
                        explicit_bzero(replies[k].resp, std::strlen(replies[k].resp));
                        std::free(replies[k].resp);
                    }
                }
                std::free(replies);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

ErrorCode error_from_pam(int status) {
    switch (status) {
        case PAM_SUCCESS:
            return kErrorSuccess;
        case PAM_ACCT_EXPIRED:
            return 1793;  // ERROR_ACCOUNT_EXPIRED
        case PAM_NEW_AUTHTOK_REQD:
            return 1907;  // ERROR_PASSWORD_MUST_CHANGE
        case PAM_PERM_DENIED:
            return 1327;  // ERROR_ACCOUNT_RESTRICTION
        case PAM_BUF_ERR:
            return kErrorNotEnoughMemory;
        default:
            // Unknown user, wrong password, too many tries, unusable credentials: Windows
            // answers all of them with the same logon failure.
            return kErrorLogonFailure;
    }
}

// The PAM transaction of one logon: authenticated and account checked in the broker; its
// credentials and session are established and closed in the session process that waits for
// the program (spawn_detached).
class PamLogon final : public ProgramSession {
  public:
    PamLogon(const std::string& user, const char* password) : conversation_{password} {
        const pam_conv conv{&converse, &conversation_};
        status_ = pam_start(kPamService, user.c_str(), &conv, &handle_);
        if (status_ != PAM_SUCCESS) {
            handle_ = nullptr;
        }
    }
    PamLogon(const PamLogon&) = delete;
    PamLogon& operator=(const PamLogon&) = delete;
    // In the broker: ends its copy of the transaction. PAM_DATA_SILENT tells the modules that
    // the session itself lives on in the session process.
    ~PamLogon() override {
        if (handle_ != nullptr) {
            pam_end(handle_, status_ | PAM_DATA_SILENT);
        }
    }

    // Password and account. An empty password never passes (PAM_DISALLOW_NULL_AUTHTOK, even
    // where the stack allows accounts without one); an expired or locked account, or one
    // that must change its password, is refused.
    ErrorCode authenticate() {
        if (handle_ == nullptr) {
            return kErrorLogonFailure;
        }
        // pam_authenticate itself wipes the PAM_AUTHTOK item before it returns (an application
        // may not set that item; PAM answers PAM_BAD_ITEM). The replies of the conversation
        // are the modules' to wipe and free. What a module keeps with pam_set_data is out of
        // the application's reach: it lives as long as the handle, in the session process too.
        status_ = pam_authenticate(handle_, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        conversation_.password = nullptr;
        if (status_ == PAM_SUCCESS) {
            status_ = pam_acct_mgmt(handle_, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        }
        return error_from_pam(status_);
    }

    // The account name after authentication (a module may have mapped it).
    std::string user() const {
        const void* item = nullptr;
        if (pam_get_item(handle_, PAM_USER, &item) != PAM_SUCCESS || item == nullptr) {
            return {};
        }
        return static_cast<const char*>(item);
    }

    ErrorCode open(std::vector<std::string>& environment) override {
        status_ = pam_setcred(handle_, PAM_ESTABLISH_CRED | PAM_SILENT);
        if (status_ != PAM_SUCCESS) {
            return error_from_pam(status_);
        }
        credentials_ = true;
        status_ = pam_open_session(handle_, PAM_SILENT);
        if (status_ != PAM_SUCCESS) {
            return error_from_pam(status_);
        }
        session_ = true;
        if (char** list = pam_getenvlist(handle_)) {
            for (char** entry = list; *entry != nullptr; ++entry) {
                set_variable(environment, *entry);
                std::free(*entry);
            }
            std::free(list);
        }
        return kErrorSuccess;
    }

    void close() override {
        if (session_) {
            pam_close_session(handle_, PAM_SILENT);
        }
        if (credentials_) {
            pam_setcred(handle_, PAM_DELETE_CRED | PAM_SILENT);
        }
        pam_end(handle_, status_);
        handle_ = nullptr;
    }

  private:
    Conversation conversation_;
    pam_handle_t* handle_ = nullptr;
    int status_ = PAM_SUCCESS;
    bool credentials_ = false;
    bool session_ = false;
};

}  // namespace

// A bare name runs whatever file of that name comes first in the search path, which is not
// known here: as on Windows, only its arguments that both splitting rules read alike pass.
ProgramKind shell_program_kind(const std::wstring& file) {
    return is_full_path(file) ? program_kind_by_name(file) : ProgramKind::kUnknown;
}

bool logon_available() {
    return geteuid() == 0;
}

bool is_full_path(const std::wstring& path) {
    return !path.empty() && path[0] == L'/';
}

// The request's text is UTF-16: a lone surrogate in it is no character, and the bytes it would
// become (U+FFFD, or a byte escape of from_utf8) are not what the caller sent.
bool request_text_passes_unchanged(const std::wstring& text) {
    return std::none_of(text.begin(), text.end(), [](wchar_t w) {
        const auto c = static_cast<char32_t>(w);
        return (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
    });
}

// Windows asks the shell process that owns the desktop window, which runs with the desktop
// user's ordinary rights. POSIX has no such process: the program is started detached in a new
// session (spawn_detached). A process that is not root starts it as itself. A root process
// starts it as the desktop user it acts for (the login user of its session, which sudo and
// su keep): that user's group list, group and user id, home directory, the system's default
// resource limits, and a clean environment for that user. Where it acts for nobody (no login
// session, or root's own) there are no ordinary rights to start with, so nothing is started
// and the result is E_FAIL, as where no desktop window exists. A bare file name is looked up
// in the PATH the program gets, like the shell would; another relative path is refused. The
// parameters are split back by the rules they were joined by (a batch file's by cmd.exe's,
// which has no escapes). A start that fails (missing program, no exec permission) is
// reported as HRESULT_FROM_WIN32.
ShellResult shell_execute_from_desktop(const std::wstring& file, const std::wstring& parameters) {
    try {
        SpawnPlan plan;
        plan.program = to_utf8(file);
        plan.search_path = true;
        plan.arguments.push_back(plan.program);
        const std::vector<std::wstring> arguments = shell_program_kind(file) == ProgramKind::kBatch
                                                        ? split_batch_arguments(parameters)
                                                        : split_command_line(parameters);
        for (const std::wstring& argument : arguments) {
            if (!has_utf8_form(argument)) {
                return shell_result_from_error(kErrorNoUnicodeTranslation);
            }
            plan.arguments.push_back(to_utf8(argument));
        }
        if (!has_utf8_form(file)) {
            return shell_result_from_error(kErrorNoUnicodeTranslation);
        }
        if (geteuid() == 0) {
            const std::optional<uid_t> user = desktop_user_for_root();
            AccountInfo account;
            if (!user || !lookup_account(*user, account) || account.identity.uid == 0) {
                return kShellFail;
            }
            plan.identity = account.identity;
            plan.directory = account.home;
            plan.environment = environment_for(account, desktop_variables());
            plan.system_defaults = true;
        }
        return shell_result_from_error(spawn_detached(plan));
    } catch (const std::bad_alloc&) {
        return kShellOutOfMemory;
    }
}

// On Windows the broker runs with the desktop user's rights and the secondary logon service
// changes the identity for it. On POSIX only root can change identity, so the broker keeps the
// rights of the client that starts it until it starts the program under the account. It is
// started detached, by its absolute path, in "/" with a clean environment.
ShellResult start_broker(const std::wstring& file, const std::wstring& parameters) {
    try {
        SpawnPlan plan;
        plan.program = to_utf8(file);
        plan.arguments.push_back(plan.program);
        for (const std::wstring& argument : split_command_line(parameters)) {
            plan.arguments.push_back(to_utf8(argument));
        }
        plan.directory.emplace(std::string(1, '/'));
        plan.environment.emplace().emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
        return shell_result_from_error(spawn_detached(plan));
    } catch (const std::bad_alloc&) {
        return kShellOutOfMemory;
    }
}

// Windows' secondary logon service checks the password and creates the process under the
// account. On POSIX, PAM checks the password and the account (PamLogon), then the program is
// started detached with the account's group list, group and user id, the requested working
// directory, the system's default resource limits and a clean environment for the account
// with the variables of its PAM session, as a login gives them (LOGON_WITH_PROFILE); the PAM
// session (with pam_limits and pam_umask where the service has them) stays open until the
// program ends. The application must be an absolute path: execve would resolve any other
// against the requested working directory. Only root can change its user id, so without root
// the call fails with ERROR_PRIVILEGE_NOT_HELD before anything is checked. Every copy of the
// password is wiped before the session process is forked off.
ErrorCode launch_with_logon(LaunchRequest& request) {
    struct PasswordGuard {
        std::wstring& password;
        std::string utf8;
        ~PasswordGuard() {
            secure_wipe(utf8);
            secure_wipe(password);
        }
    };
    try {
        if (geteuid() != 0) {
            secure_wipe(request.password);
            return kErrorPrivilegeNotHeld;
        }
        if (const ErrorCode refused = refuse_launch_request(request); refused != kErrorSuccess) {
            secure_wipe(request.password);
            return refused;
        }
        // The UTF-8 copy is built in place in the guard: a temporary would keep a short
        // password in its own (unwiped) buffer.
        PasswordGuard guard{request.password, to_utf8(request.password)};
        keep_out_of_dumps(guard.utf8.data(), guard.utf8.capacity());
        PamLogon logon(to_utf8(request.user_name), guard.utf8.c_str());
        const ErrorCode authenticated = logon.authenticate();
        secure_wipe(guard.utf8);
        secure_wipe(request.password);
        if (authenticated != kErrorSuccess) {
            return authenticated;
        }
        AccountInfo account;
        if (!lookup_account(logon.user(), account)) {
            return kErrorLogonFailure;
        }
        SpawnPlan plan;
        plan.program = to_utf8(request.application);
        plan.arguments.push_back(plan.program);
        for (const std::wstring& argument : request.arguments) {
            plan.arguments.push_back(to_utf8(argument));
        }
        plan.directory = to_utf8(request.current_directory);
        plan.environment = environment_for(account);
        plan.identity = account.identity;
        plan.system_defaults = true;
        plan.session = &logon;
        return spawn_detached(plan);
    } catch (const std::bad_alloc&) {
        secure_wipe(request.password);
        return kErrorNotEnoughMemory;
    }
}

}  // namespace kestrovan::launcher
