// The bare error codes of cookbook replies and receipts, byte for byte as the service reads
// them. Functions of the cookbook module fail with one of these as their error text.
#pragma once

#include <string_view>

namespace dorv::edge::ws::cookbook {

inline constexpr std::string_view kRequestTooLarge = "request_too_large";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kUnsupportedProtocol = "unsupported_protocol";
inline constexpr std::string_view kInvalidConnection = "invalid_connection";
inline constexpr std::string_view kDeviceNotManageable = "device_not_manageable";
inline constexpr std::string_view kIdentityMismatch = "identity_mismatch";
inline constexpr std::string_view kStorageUnavailable = "storage_unavailable";
inline constexpr std::string_view kAdmissionBusy = "admission_busy";
inline constexpr std::string_view kUnknownExecution = "unknown_execution";
inline constexpr std::string_view kReceiptUnavailable = "receipt_unavailable";
inline constexpr std::string_view kExecutionConflict = "execution_conflict";
// Preparation's failures, recorded in the receipt.
inline constexpr std::string_view kDownloadFailed = "download_failed";
inline constexpr std::string_view kArchiveUnavailable = "archive_unavailable";
inline constexpr std::string_view kArchiveTooLarge = "archive_too_large";
inline constexpr std::string_view kChecksumMismatch = "checksum_mismatch";
inline constexpr std::string_view kExtractionTimeout = "extraction_timeout";
inline constexpr std::string_view kPythonUnavailable = "python_unavailable";
inline constexpr std::string_view kPythonVersionRequired = "python_version_required";
inline constexpr std::string_view kUnsafeArchive = "unsafe_archive";
// The staleness rule's error for a receipt nobody has written for too long.
inline constexpr std::string_view kProcessInterrupted = "process_interrupted";

}  // namespace dorv::edge::ws::cookbook
