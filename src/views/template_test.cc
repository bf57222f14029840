#include "views/template.h"
