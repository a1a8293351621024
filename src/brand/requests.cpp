/*
 * Turns the JSON of each bridge request record into its struct. Every reader pairs JSON member
 * names with member pointers in a static constexpr table, marks the optional ones, and passes the
 * table and a record name to read_record, which builds the value or the error.
 */
#include "brand/requests.hpp"

namespace dorv::app {

using namespace dorv::json_read;

// Only method and url are required; headers and body may be absent.
Result<BrandHttpRequest> BrandHttpRequest::from_json(const Json& json) {
  static constexpr Field kFields[] = {
      field<&BrandHttpRequest::method>("method"),
      field<&BrandHttpRequest::url>("url"),
      field<&BrandHttpRequest::headers>("headers", kOptional),
      field<&BrandHttpRequest::body>("body", kOptional),
  };
  return read_record<BrandHttpRequest>(json, RecordShape{"BrandHttpRequest"}, kFields);
}

// Only field and filename are required; which of content_base64 and path is given is not checked
// here.
Result<UploadFile> UploadFile::from_json(const Json& json) {
  // Qualified: inside this class `field` names the member.
  static constexpr Field kFields[] = {
      json_read::field<&UploadFile::field>("field"),
      json_read::field<&UploadFile::filename>("filename"),
      json_read::field<&UploadFile::content_type>("content_type", kOptional),
      json_read::field<&UploadFile::content_base64>("content_base64", kOptional),
      json_read::field<&UploadFile::path>("path", kOptional),
  };
  return read_record<UploadFile>(json, RecordShape{"UploadFile"}, kFields);
}

// Only url and files are required; method, headers and fields may be absent.
Result<BrandUploadRequest> BrandUploadRequest::from_json(const Json& json) {
  static constexpr Field kFields[] = {
      field<&BrandUploadRequest::url>("url"),
      field<&BrandUploadRequest::method>("method", kOptional),
      field<&BrandUploadRequest::headers>("headers", kOptional),
      field<&BrandUploadRequest::fields>("fields", kOptional),
      field<&BrandUploadRequest::files>("files"),
  };
  return read_record<BrandUploadRequest>(json, RecordShape{"BrandUploadRequest"}, kFields);
}

// Both name and extensions are required for each filter.
Result<PickFilter> PickFilter::from_json(const Json& json) {
  static constexpr Field kFields[] = {
      field<&PickFilter::name>("name"),
      field<&PickFilter::extensions>("extensions"),
  };
  return read_record<PickFilter>(json, RecordShape{"PickFilter"}, kFields);
}

}  // namespace dorv::app
