#include "client/main.hpp"

namespace quillet {
int main(int, char**) { return 0; }
}  // namespace quillet
