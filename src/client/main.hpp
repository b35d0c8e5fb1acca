#pragma once
namespace quillet {
int main(int argc, char** argv);
}
