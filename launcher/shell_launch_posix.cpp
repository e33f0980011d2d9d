#include "shell_launch.h"

#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "command_line.h"
#include "posix_support.h"
#include "secure_wipe.h"

namespace kestrovan::launcher {
namespace {

// The PAM service used to check an account's password: the one a console login uses.
constexpr const char* kPamService = "login";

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

// Checks the password of `user` with PAM (authentication and account validity).
ErrorCode authenticate(const std::string& user, const std::string& password) {
    Conversation conversation{password.c_str()};
    const pam_conv conv{&converse, &conversation};
    pam_handle_t* handle = nullptr;
    int status = pam_start(kPamService, user.c_str(), &conv, &handle);
    if (status != PAM_SUCCESS) {
        return kErrorLogonFailure;
    }
    status = pam_authenticate(handle, PAM_SILENT);
    if (status == PAM_SUCCESS) {
        status = pam_acct_mgmt(handle, PAM_SILENT);
    }
    pam_end(handle, status);
    return error_from_pam(status);
}

// Wipes the UTF-8 copy of the password and the caller's password on every way out.
struct PasswordGuard {
    std::wstring& password;
    std::string utf8;
    ~PasswordGuard() {
        secure_wipe(utf8);
        secure_wipe(password);
    }
};

}  // namespace

// Windows asks the shell process that owns the desktop window. POSIX has no such process:
// the program is started detached in a new session (spawn_detached), and when this process
// runs as root on behalf of the logged-in desktop user, it is started as that user (group
// list, group and user id dropped before exec, the user's home as working directory and
// HOME/USER/LOGNAME/SHELL set for that user), which is what "with the shell's own rights"
// means there. The file is looked up in PATH like the shell would; a start that fails
// (missing program, no exec permission) is reported as HRESULT_FROM_WIN32 of the error.
ShellResult shell_execute_from_desktop(const std::wstring& file, const std::wstring& parameters) {
    try {
        SpawnPlan plan;
        plan.program = to_utf8(file);
        plan.search_path = true;
        plan.arguments.push_back(plan.program);
        for (const std::wstring& argument : split_command_line(parameters)) {
            plan.arguments.push_back(to_utf8(argument));
        }
        if (const std::optional<uid_t> user = desktop_user_for_root()) {
            AccountInfo account;
            if (!lookup_account(*user, account)) {
                return kShellFail;
            }
            plan.identity = account.identity;
            plan.directory = account.home;
            plan.environment = environment_for(account, /*inherit=*/true);
        }
        return shell_result_from_error(spawn_detached(plan));
    } catch (const std::bad_alloc&) {
        return kShellOutOfMemory;
    }
}

// Windows' secondary logon service checks the password and creates the process under the
// account. On POSIX the password is checked with PAM ("login" service: authentication and
// account validity), then the program is started detached (spawn_detached) with the
// account's group list, group and user id, the requested working directory, and the
// account's own environment (HOME, USER, LOGNAME, SHELL, PATH), like LOGON_WITH_PROFILE.
// Only root can change its user id, so without root the call fails with
// ERROR_PRIVILEGE_NOT_HELD before anything is checked.
ErrorCode launch_with_logon(LaunchRequest& request) {
    PasswordGuard guard{request.password, {}};
    try {
        if (geteuid() != 0) {
            return kErrorPrivilegeNotHeld;
        }
        guard.utf8 = to_utf8(request.password);
        const std::string user = to_utf8(request.user_name);
        if (const ErrorCode status = authenticate(user, guard.utf8); status != kErrorSuccess) {
            return status;
        }
        secure_wipe(guard.utf8);
        AccountInfo account;
        if (!lookup_account(user, account)) {
            return kErrorLogonFailure;
        }
        SpawnPlan plan;
        plan.program = to_utf8(request.application);
        plan.arguments.push_back(plan.program);
        for (const std::wstring& argument : request.arguments) {
            plan.arguments.push_back(to_utf8(argument));
        }
        plan.directory = to_utf8(request.current_directory);
        plan.environment = environment_for(account, /*inherit=*/false);
        plan.identity = account.identity;
        return spawn_detached(plan);
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
}

}  // namespace kestrovan::launcher
