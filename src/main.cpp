#include "zvt/service_registry.h"
int main(int argc, char** argv) { return GetServiceProvider() ? 0 : 1; }
