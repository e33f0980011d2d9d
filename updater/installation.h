// The installation itself, once the request is valid, the installation is
// locked and the application has exited: the transaction, the hand-over of
// the markers to the application, the clean-up of the workspace and the
// restart of the application.
#pragma once

#include <string>

#include "updater/engine/transaction.h"
#include "updater/updater.h"

namespace kestrovan::updater {

inline constexpr int kExitNotRestarted = 6;       // installed, the application did not start
inline constexpr int kExitCleanupIncomplete = 7;  // installed and restarted, clean-up deferred

// The transaction engine's two entry points, abstract so that tests can drive
// every outcome. SystemTransactionEngine calls the real engine.
class TransactionEngine {
  public:
    virtual ~TransactionEngine() = default;
    virtual TransactionOutcome run(const TransactionOptions& options, std::string& details) = 0;
    virtual FinalizeResult finalize(const FinalizeRequest& request, std::string& message) = 0;
    // Whether the installation that handed-over markers announce is there
    // (confirmInstallation): Committed, or Corrupt with the reason.
    virtual TransactionOutcome confirm(const TransactionOptions& options, std::string& details) = 0;
};

class SystemTransactionEngine final : public TransactionEngine {
  public:
    TransactionOutcome run(const TransactionOptions& options, std::string& details) override;
    FinalizeResult finalize(const FinalizeRequest& request, std::string& message) override;
    TransactionOutcome confirm(const TransactionOptions& options, std::string& details) override;
};

// Starts the application after the installation. Abstract so that tests can
// record the call.
class ApplicationStarter {
  public:
    virtual ~ApplicationStarter() = default;
    // Starts `program` with no arguments in `workingDirectory`, without
    // waiting for it. Returns false when it could not be started.
    virtual bool start(const std::wstring& program, const std::wstring& workingDirectory) = 0;
    // Why the last start failed, in the platform's words. Empty before the
    // first start and after a start that succeeded.
    virtual const std::string& lastFailure() const = 0;
};

class SystemApplicationStarter final : public ApplicationStarter {
  public:
    bool start(const std::wstring& program, const std::wstring& workingDirectory) override;
    // The shell's result code and the system error on Windows, the step that
    // failed and errno on POSIX.
    const std::string& lastFailure() const override { return failure_; }

  private:
    std::string failure_;
};

// The real installation step. The references must outlive it.
class TransactionInstallationStep final : public InstallationStep {
  public:
    TransactionInstallationStep(TransactionEngine& engine, ApplicationStarter& starter)
        : engine_(engine), starter_(starter) {}
    // Expects the canonical paths that request validation leaves in the
    // request. Returns 0, 5, 6 or 7; reports every failure through `reporter`.
    int install(const UpdateRequest& request, Reporter& reporter, FileSystem& files) override;

  private:
    TransactionEngine& engine_;
    ApplicationStarter& starter_;
};

// The text shown for a transaction that did not commit, with the engine's
// details appended when there are any.
std::wstring transactionFailureText(TransactionPhase status, const std::wstring& details);

// Copies `source` durably onto `destination` through "<destination>.tmp":
// the copy is flushed to the disk and then moved over the destination in one
// atomic, written-through step. Returns false on failure, leaving no temporary
// file behind and the destination as it was.
bool publishInstalledManifest(FileSystem& files, const std::wstring& source,
                              const std::wstring& destination);

// Deletes a file; a missing file or a failure is ignored.
void deleteFileQuietly(FileSystem& files, const std::wstring& path);

// The engine's 8-bit message text (ASCII, with system descriptions and paths
// in the platform's narrow encoding) as wide text.
std::wstring widenSystemText(const std::string& text);

}  // namespace kestrovan::updater
