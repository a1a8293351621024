#include "brand/brand_upload.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "brand/brand_net.hpp"
#include "brand/brand_policy.hpp"
#include "dorv/common/ascii.hpp"
#include "dorv/common/base64.hpp"
#include "dorv/common/utf8.hpp"

namespace dorv::app {
namespace {

namespace fs = std::filesystem;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A picked file as the gate admitted it, known by its identity rather than a held descriptor:
// a request may name thousands of files, and holding each open until the upload ends would
// run the process out of descriptors. Whenever its bytes are needed it is opened again by its
// canonical path, without following a link, and must still be the same device and inode;
// anything else in its place is refused, so what is sent is always the file that was checked.
struct PickedSource {
  std::filesystem::path canonical;
  std::string spelled;  // the path as the first part naming it wrote it (for the refusal)
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;  // by fstat when the gate admitted it
  // The complete text of an open that failed while the form was sent (set on the sending
  // thread, read there once the send has returned).
  std::optional<std::string> send_failure;
};

// The command's one text for a picked file that cannot be read once the upload has begun:
// it cannot be opened again (deleted, a folder on the way gone, no permission, no descriptor
// left), is no longer a regular file, fails a read or changes size while it is sent.
std::string read_error_text(const fs::path& canonical, std::string_view reason) {
  return fmt::format("brand_upload: read {}: {}", utf8_lossy(canonical.native()), reason);
}

// The text for a picked file the first open after the gate could not take: the gate's own
// text for a path swapped since, a failed fstat as the measuring step it is, and anything
// else as a file that cannot be read.
std::string admit_error_text(const PickedOpenError& error) {
  switch (error.kind) {
    case PickedOpenError::Kind::Refused:
      return error.text;
    case PickedOpenError::Kind::Stat:
      return fmt::format("brand_upload: stat {}: {}", utf8_lossy(error.canonical.native()), error.text);
    case PickedOpenError::Kind::NotRegular:
    case PickedOpenError::Kind::Open:
      break;
  }
  return read_error_text(error.canonical, error.text);
}

// The file opened again, checked to be the one admitted. Another file in its place is refused
// with the gate's text; every other failure is a file that cannot be read.
Result<OpenedPickedFile> reopen(const PickedSource& source) {
  auto opened = reopen_admitted_file(source.canonical, source.spelled, source.device, source.inode);
  if (!opened) {
    const auto& error = opened.error();
    if (error.kind == PickedOpenError::Kind::Refused) return Err(error.text);
    return Err(read_error_text(source.canonical, error.text));
  }
  return std::move(*opened);
}

// A file part after the checks that need no reading: its record and where its bytes come from.
struct PreparedFile {
  const UploadFile* file = nullptr;
  std::shared_ptr<PickedSource> picked;             // what the gate admitted
  std::shared_ptr<const std::string> inline_bytes;  // decoded Base64
};

struct PreparedUpload {
  std::vector<PreparedFile> files;
  std::uint64_t picked_total = 0;  // by file-system size
};

Result<PreparedUpload> prepare_files(const BrandUploadRequest& req, const PickedPaths& registry) {
  if (auto gated = brand_url_gate(req.url); !gated) return Err(std::move(gated).error());
  PreparedUpload prepared;
  std::uint64_t inline_total = 0;
  // A file named by several parts is checked once and shares one source, however its path is
  // spelled (the same device and inode): a request may name one file thousands of times.
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<PickedSource>> admitted;
  for (const auto& file : req.files) {
    PreparedFile entry;
    entry.file = &file;
    std::optional<PickedOpenError> open_error;
    if (file.path) {
      auto canonical = picked_path_gate(registry, *file.path);
      if (!canonical) return Err(std::move(canonical).error());
      // A file already admitted under another spelling is looked up without opening it.
      struct stat info {};
      if (::stat(canonical->c_str(), &info) == 0) {
        if (auto known = admitted.find({info.st_dev, info.st_ino}); known != admitted.end()) {
          entry.picked = known->second;
        }
      }
      if (!entry.picked) {
        // Opened as the gate admits it, to check it and learn which file it is; the
        // descriptor is closed again at the end of this step.
        auto opened = open_admitted_file(*canonical, *file.path);
        if (!opened && opened.error().kind == PickedOpenError::Kind::Refused) return Err(std::move(opened.error().text));
        if (opened) {
          auto& slot = admitted[{opened->device, opened->inode}];
          // Swapped in since the look-up above: the source already admitted serves.
          if (!slot) {
            slot = std::make_shared<PickedSource>(
                PickedSource{opened->canonical, *file.path, opened->device, opened->inode, opened->size, std::nullopt});
          }
          entry.picked = slot;
        } else {
          open_error = std::move(opened.error());
        }
      }
    }
    if (file.path.has_value() == file.content_base64.has_value()) {
      return Err(fmt::format("brand_upload: {} needs exactly one of content_base64/path", file.filename));
    }
    if (open_error) return Err(admit_error_text(*open_error));
    if (entry.picked) {
      prepared.picked_total += entry.picked->size;
      if (prepared.picked_total > kUploadPickedLimit) {
        return Err(brand_upload_cap_error(prepared.picked_total, kUploadPickedLimit));
      }
    } else {
      auto decoded = base64_decode(*file.content_base64);
      if (!decoded) return Err(fmt::format("brand_upload: bad base64 for {}: {}", file.filename, decoded.error()));
      inline_total += decoded->size();
      if (inline_total > kUploadInlineLimit) return Err(brand_upload_cap_error(inline_total, kUploadInlineLimit));
      entry.inline_bytes = std::make_shared<const std::string>(decoded->begin(), decoded->end());
    }
    prepared.files.push_back(std::move(entry));
  }
  return prepared;
}

// The parts, and the picked file behind each (null for fields and inline files), so that a
// failure while the form is sent names the file.
struct BuiltForm {
  std::vector<BrandFormPart> parts;
  std::vector<std::shared_ptr<PickedSource>> sources;
};

// The form: fields first, then the files in order. A picked file stays on disk and is read
// while the request goes out, so its size is taken again here, after the wait for a permit
// (each distinct file opened, checked to be the one admitted, measured and closed again, one
// at a time): the part sends that many bytes, counted toward the cap once more (the file may
// have grown since it was admitted), and a file that changes size while it is sent fails the
// upload.
Result<BuiltForm> build_form(const BrandUploadRequest& req, const PreparedUpload& prepared) {
  BuiltForm form;
  for (const auto& [name, value] : req.fields) {
    form.parts.push_back(BrandFormPart{name, std::nullopt, std::nullopt, std::make_shared<const std::string>(value), {}});
    form.sources.emplace_back();
  }
  std::uint64_t read_total = 0;
  // A file shared by several parts is measured once; every part counts toward the cap.
  std::map<const PickedSource*, std::uint64_t> measured;
  for (const auto& entry : prepared.files) {
    std::optional<BrandFileSource> source;
    if (entry.picked) {
      auto known = measured.find(entry.picked.get());
      if (known == measured.end()) {
        auto opened = reopen(*entry.picked);
        if (!opened) return Err(std::move(opened).error());
        known = measured.emplace(entry.picked.get(), opened->size).first;
      }
      read_total += known->second;
      if (read_total > kUploadPickedLimit) return Err(brand_upload_cap_error(read_total, kUploadPickedLimit));
      source = BrandFileSource{[picked = entry.picked]() -> Result<UniqueFd> {
                                 auto opened = reopen(*picked);
                                 if (!opened) {
                                   picked->send_failure = opened.error();
                                   return Err(std::move(opened).error());
                                 }
                                 return std::move(opened->fd);
                               },
                               known->second};
    }
    const UploadFile& file = *entry.file;
    if (file.content_type) {
      if (auto parsed = parse_media_type(*file.content_type); !parsed) {
        return Err(fmt::format("brand_upload: bad mime: {}", parsed.error()));
      }
    }
    form.parts.push_back(BrandFormPart{file.field, file.filename, file.content_type, entry.inline_bytes, source});
    form.sources.push_back(entry.picked);
  }
  return form;
}

Result<Json> send_form(const BrandUploadRequest& req, BuiltForm form, std::chrono::milliseconds time_limit,
                       std::uint64_t body_cap) {
  json_read::SecretMap headers = req.headers;
  // libcurl writes the multipart type with its boundary; a caller's would contradict it.
  std::erase_if(headers, [](const auto& entry) { return ascii_iequals(entry.first, "content-type"); });
  auto gated = brand_url_gate(req.url);
  if (!gated) return Err(std::move(gated).error());
  auto method = brand_method(req.method.value_or("POST"));
  if (!method) return Err(std::move(method).error());
  auto client = brand_client();
  if (!client) return Err(std::move(client).error());
  auto lines = checked_headers(headers);
  if (!lines) return Err(fmt::format("brand_net: request failed: {}", lines.error()));

  BrandHttpCall call;
  call.method = std::move(*method);
  call.url = std::move(*gated);
  call.headers = std::move(*lines);
  call.form = std::make_shared<const std::vector<BrandFormPart>>(std::move(form.parts));
  call.time_limit = time_limit;
  BoundedBody body(body_cap);
  BrandReceiver receiver;
  receiver.on_head = [&](const BrandResponseHead& head) { return body.begin(head); };
  receiver.on_body = [&](std::string_view piece) { return body.write(piece); };
  auto sent = (*client)->send(call, receiver);
  if (!sent && sent.error().part_error) {
    const auto& failed = *sent.error().part_error;
    const auto& source = *form.sources.at(failed.part);
    // An open that failed has its complete text (a file no longer the one admitted is refused
    // as the gate refuses it); a read that failed names the file.
    if (source.send_failure) return Err(*source.send_failure);
    return Err(read_error_text(source.canonical, failed.message));
  }
  if (!sent) return Err(bounded_send_error(sent.error()));
  Json reply = Json::object();
  reply["status"] = sent->status;
  reply["body"] = utf8_lossy(body.take());
  return reply;
}

// Runs `work` on the blocking pool; an exception becomes `failure` with its cause.
template <class T, class F>
rt::Task<Result<T>> on_pool(std::string failure, F work) {
  std::optional<Result<T>> result;
  std::string cause;
  try {
    result.emplace(co_await rt::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "unknown error";
  }
  if (!result) co_return Err(fmt::format(fmt::runtime(failure), cause));
  co_return std::move(*result);
}

}  // namespace

std::string brand_upload_cap_error(std::uint64_t total, std::uint64_t limit) {
  return fmt::format("brand_upload: upload too large ({} bytes exceeds the {}-byte limit)", total, limit);
}

std::chrono::milliseconds upload_time_limit(std::uint64_t picked_total, std::chrono::milliseconds base) {
  std::uint64_t extra = std::min<std::uint64_t>(picked_total / 131'072, 1'680);
  return base + std::chrono::seconds(extra);
}

Status parse_media_type(std::string_view text) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  auto token = [&](std::string_view what) -> Status {
    std::size_t start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    if (i == start) return Err(fmt::format("expected the {} at byte {}", what, start));
    return {};
  };
  skip_space();
  if (auto typed = token("type"); !typed) return typed;
  if (i >= text.size() || text[i] != '/') return Err(fmt::format("expected \"/\" at byte {}", i));
  ++i;
  if (auto sub = token("subtype"); !sub) return sub;
  for (;;) {
    skip_space();
    if (i == text.size()) return {};
    if (text[i] != ';') return Err(fmt::format("unexpected character at byte {}", i));
    ++i;
    skip_space();
    if (i == text.size()) return {};  // a trailing ";" adds no parameter
    if (auto name = token("parameter name"); !name) return name;
    if (i >= text.size() || text[i] != '=') return Err(fmt::format("expected \"=\" at byte {}", i));
    ++i;
    if (i < text.size() && text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return Err("unterminated quoted parameter value");
        char c = text[i];
        if (c == '"') break;
        if (c == '\\') {
          ++i;
          if (i >= text.size()) return Err("unterminated quoted parameter value");
          c = text[i];
        }
        // Bytes from 0x80 up are obs-text, allowed in a quoted value; only controls are not.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < ' ' && byte != '\t') || byte == 0x7F) return Err(fmt::format("invalid character at byte {}", i));
      }
      ++i;
    } else if (auto value = token("parameter value"); !value) {
      return value;
    }
  }
}

UploadPermits::Permit& UploadPermits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void UploadPermits::Permit::reset() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->release();
}

rt::Task<UploadPermits::Permit> UploadPermits::acquire() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
    } else {
      waiter = std::make_shared<Waiter>();
      waiters_.push_back(waiter);
    }
  }
  if (waiter) {
    // Destroyed with the coroutine frame when the wait is cancelled.
    struct Ticket {
      UploadPermits* self;
      std::shared_ptr<Waiter> waiter;
      bool done = false;
      ~Ticket() {
        if (!done) self->abandon(waiter);
      }
    } ticket{this, waiter};
    co_await waiter->granted.wait();
    ticket.done = true;
  }
  co_return Permit(this);
}

int UploadPermits::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t UploadPermits::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void UploadPermits::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->granted.set();  // the permit passes straight to the oldest waiter
}

void UploadPermits::abandon(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (found != waiters_.end()) {
      waiters_.erase(found);
      return;
    }
  }
  release();  // it was granted as the wait ended: hand it on
}

UploadPermits& upload_path_gate() {
  static UploadPermits gate(2);
  return gate;
}

rt::Task<Result<Json>> run_brand_upload(std::shared_ptr<PickedPaths> registry, BrandUploadRequest req,
                                        UploadSettings settings, UploadPermits& permits) {
  auto shared_req = std::make_shared<const BrandUploadRequest>(std::move(req));
  auto prepare = [shared_req, registry] { return prepare_files(*shared_req, *registry); };
  // Named before the co_await: g++ 12 may destroy a temporary argument there twice.
  std::string task_failure = "brand_upload: task: {}";
  std::string read_failure = "brand_upload: read task: {}";
  auto prepared = co_await on_pool<PreparedUpload>(task_failure, std::move(prepare));
  if (!prepared) co_return Err(std::move(prepared).error());
  auto ready = std::make_shared<const PreparedUpload>(std::move(*prepared));

  UploadPermits::Permit permit;
  if (ready->picked_total > 0) permit = co_await permits.acquire();

  auto read = [shared_req, ready] { return build_form(*shared_req, *ready); };
  auto form = co_await on_pool<BuiltForm>(read_failure, std::move(read));
  if (!form) co_return Err(std::move(form).error());

  auto send = [shared_req, form = std::make_shared<BuiltForm>(std::move(*form)),
               limit = upload_time_limit(ready->picked_total, settings.base_time_limit), cap = settings.body_cap] {
    return send_form(*shared_req, std::move(*form), limit, cap);
  };
  co_return co_await on_pool<Json>(task_failure, std::move(send));
}

}  // namespace dorv::app
