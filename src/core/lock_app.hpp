#pragma once
// The one way a long-lived object or task turns its weak reference to the application into a strong
// one where the application must still be there.
#include <memory>

namespace core {

class AppState;

// The application behind `weak`; stops the program with "app was released" when it is gone.
std::shared_ptr<AppState> lock_app(const std::weak_ptr<AppState>& weak);

}  // namespace core
