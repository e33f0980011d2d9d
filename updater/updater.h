// The updater's run from command line to exit code. The platform entry
// points (wWinMain on Windows, main on POSIX) only produce the argument
// vector and the system services and call runUpdater.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "updater/lock.h"
#include "updater/process_wait.h"
#include "updater/request.h"

namespace kestrovan::updater {

class FileSystem;

// Exit codes of the updater.
inline constexpr int kExitSuccess = 0;  // also: another updater holds the installation
inline constexpr int kExitInvalidArguments = 2;
inline constexpr int kExitRejectedRequest = 3;  // validation failed, or the lock failed
inline constexpr int kExitApplicationStillRunning = 4;
inline constexpr int kExitNotInstalled = 5;

inline constexpr std::int64_t kLockTimeoutMs = 1000;
inline constexpr std::uint32_t kApplicationExitTimeoutMs = 60000;

inline constexpr const wchar_t* kErrorCaption = L"Could not install update";
inline constexpr const wchar_t* kWarningCaption = L"Update installed";

enum class MessageIcon { Error, Warning };

// What the user is shown: a modal box with one OK button.
class MessageBoxes {
  public:
    virtual ~MessageBoxes() = default;
    virtual void show(const std::wstring& caption, const std::wstring& text, MessageIcon icon) = 0;
    // Text the user asked for (--help, --version): written to standard output
    // where the program has one, else shown in an information box.
    virtual void print(const std::wstring& text) = 0;
};

// The per-installation lock, held from acquire() to release().
class LockService {
  public:
    virtual ~LockService() = default;
    // `stateDirectory`: the installation's state directory (InstallationLock).
    virtual LockResult acquire(const std::wstring& installKey, const std::wstring& stateDirectory,
                               std::int64_t timeoutMs) = 0;
    virtual void release() = 0;
};

// Reports messages the way the whole run does: logged (once a log file is
// set) and shown.
class Reporter {
  public:
    explicit Reporter(MessageBoxes& boxes) : boxes_(boxes) {}
    void error(const std::wstring& text);
    void warning(const std::wstring& text);

  private:
    MessageBoxes& boxes_;
};

// The step that runs once the request is valid, the installation is locked
// and the application has exited. `files` is the run's file system, which
// holds the target, the workspace and the state directory. Returns the exit
// code.
class InstallationStep {
  public:
    virtual ~InstallationStep() = default;
    virtual int install(const UpdateRequest& request, Reporter& reporter, FileSystem& files) = 0;
};

struct UpdaterServices {
    MessageBoxes& messages;
    LockService& lock;
    ProcessWaitApi& processes;
    InstallationStep& installation;
};

// True when a marker (the pending or the completed one) is a regular file
// itself, not a link, reached through the run's file system `files`: from the
// workspace it holds (see runUpdater), never from the root again. A failed
// query counts as no marker.
bool isMarkerFile(FileSystem& files, const std::wstring& path);

// The usage text that --help prints.
extern const wchar_t* const kUsage;

// The whole run: parse, validate, open the log, lock, wait for the
// application, install. "--help" or "--version" as the only argument prints
// the usage or the version and returns 0. Returns the process exit code;
// never throws.
int runUpdater(int argc, const wchar_t* const* argv, UpdaterServices& services);

// The system's services.
class SystemMessageBoxes final : public MessageBoxes {
  public:
    void show(const std::wstring& caption, const std::wstring& text, MessageIcon icon) override;
    void print(const std::wstring& text) override;
};

class SystemLockService final : public LockService {
  public:
    LockResult acquire(const std::wstring& installKey, const std::wstring& stateDirectory,
                       std::int64_t timeoutMs) override;
    void release() override;
    ~SystemLockService() override { release(); }

  private:
    std::unique_ptr<InstallationLock> lock_;
};

// Runs with the system's services (what the entry points call). Defined with
// the installation step (installation.cpp), which brings in the engine.
int runUpdaterWithSystemServices(int argc, const wchar_t* const* argv);

}  // namespace kestrovan::updater
