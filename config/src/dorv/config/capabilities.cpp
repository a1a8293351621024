#include "dorv/config/capabilities.hpp"

namespace dorv::config {

// Until the capability table lands every shell operation is allowed (null record).
std::shared_ptr<const shell::AccessRecord> build_access_record() { return nullptr; }

}  // namespace dorv::config
