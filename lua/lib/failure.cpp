/*
 * Builds the error that AsLibraryFailure later unpacks into kind and message.
 */
#include "lua/lib/failure.h"

namespace lua::lib {

base::Error Failure(std::string_view kind, std::string_view message) {
  return base::Error(std::string(message), std::make_shared<const LibraryFailure>(kind, message));
}

}  // namespace lua::lib
