#include "views/template.h"
int main() {}
