/*
 * Walks a JSON value depth first, zeroing every string and binary buffer it holds, then sets the
 * value to null so the zeroed memory is freed.
 */
#include "dorv/common/json_wipe.hpp"

#include "dorv/common/secret_string.hpp"

namespace dorv {

void wipe_json(Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::string:
      wipe_string(value.get_ref<std::string&>());
      break;
    case Json::value_t::binary: {
      auto& bytes = value.get_ref<Json::binary_t&>();
      // Capacity rather than size, so bytes kept past the current end are zeroed too.
      wipe_bytes(bytes.data(), bytes.capacity());
      break;
    }
    case Json::value_t::array:
      for (auto& element : value) wipe_json(element);
      break;
    case Json::value_t::object:
      for (auto& member : static_cast<Json::object_t::Container&>(value.get_ref<Json::object_t&>()))
        wipe_json(member.second);
      break;
    default:
      break;
  }
  value = nullptr;
}

}  // namespace dorv
