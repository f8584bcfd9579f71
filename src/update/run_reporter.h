#pragma once
// What the phases of an updater run may change on the updater that runs them. The phases
// that live outside ClientUpdater (one file's download, the download workers, the option
// archives) get these interfaces instead of the updater's state record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/downloader.h"
#include "update/updater_status.h"

namespace hv {

// Where a classified failure goes: the language-catalog key the window shows.
class ErrorKeySink {
 public:
  virtual void SetErrorKey(const std::string& key) = 0;

 protected:
  ~ErrorKeySink() = default;
};

// Callable from any thread of the run (the worker and the download workers).
class RunReporter {
 public:
  virtual void SetStatus(UpdaterStatus status) = 0;
  virtual void SetOverallProgress(double value) = 0;
  virtual void SetFileProgress(double value) = 0;
  virtual void SetBytesPerSecond(double value) = 0;
  // Estimated whole seconds until the run's transfers are done; -1 when unknown.
  virtual void SetSecondsLeft(std::int64_t seconds) = 0;
  virtual void SetCurrentFile(const std::string& path) = 0;
  // The bytes the download run transfers in all, as it now knows them: a file built from
  // its older copy's pieces transfers less than its transfer size.
  virtual void SetRunTotalBytes(std::int64_t bytes) = 0;
  virtual void AddCompletedBytes(std::int64_t bytes) = 0;

  virtual void SetErrorKey(const std::string& key) = 0;
  virtual std::string ErrorKey() const = 0;
  // Several workers can fail at once; the first key to land is the one the user sees.
  // Stores `key` when none is set and returns ""; otherwise returns the key that stays.
  virtual std::string SetFirstErrorKey(const std::string& key) = 0;

  // The updater's stop flag (raised by Stop from the UI thread).
  virtual const std::atomic<bool>& StopFlag() const = 0;
  bool StopRequested() const { return StopFlag().load(); }
  // Downloaders of the run's extra threads: a stop of the updater aborts their transfers.
  virtual void RegisterDownloader(const std::shared_ptr<Downloader>& downloader) = 0;
  virtual void UnregisterDownloader(const std::shared_ptr<Downloader>& downloader) = 0;
  virtual void StopActiveDownloaders() = 0;

  // The retry back-off wait and the transfer limits, through the updater's test seams.
  virtual void Sleep(std::chrono::milliseconds wait) const = 0;
  virtual TransferOptions AdjustTransfer(const TransferOptions& options) const = 0;
  // Free bytes on the volume that holds `path`, through the updater's test seam (0: unknown).
  virtual std::uint64_t FreeSpace(const std::string& path) const = 0;

 protected:
  ~RunReporter() = default;
};

}  // namespace hv
