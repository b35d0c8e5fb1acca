// The program's entry, defined in client/entry.cpp; the executable's own main() only forwards.
#pragma once
namespace quillet {
int main(int argc, char** argv);
}
