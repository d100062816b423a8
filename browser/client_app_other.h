#pragma once

#include "browser/client_app.h"

namespace client {

// The application object of any other process type; it adds nothing.
class ClientAppOther : public ClientApp {};

}  // namespace client
