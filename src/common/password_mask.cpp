#include "common/password_mask.h"

namespace korvel::common {

std::string mask_password_literals(std::string_view sql) { return std::string(sql); }

}  // namespace korvel::common
