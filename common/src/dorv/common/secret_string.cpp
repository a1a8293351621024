#include "dorv/common/secret_string.hpp"

#include <curl/curl.h>
#include <string.h>
#include <sys/prctl.h>

#include "dorv/common/utf8.hpp"

namespace dorv {

void wipe_bytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

void wipe_string(std::string& text) {
  wipe_bytes(text.data(), text.capacity() + 1);
  text.clear();
}

bool append_json_string(std::string_view text, SecretString& out) {
  if (!is_valid_utf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += "\\u00";
          out += kHex[static_cast<unsigned char>(ch) >> 4];
          out += kHex[static_cast<unsigned char>(ch) & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return true;
}

void wipe_slist(curl_slist* list) {
  for (curl_slist* line = list; line != nullptr; line = line->next) {
    if (line->data != nullptr) wipe_bytes(line->data, ::strlen(line->data));
  }
  curl_slist_free_all(list);
}

bool protect_process_memory() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace dorv
