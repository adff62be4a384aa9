#pragma once

// The template engine in one include: lexer, parser, values, runtime, builtins and capability probing.

#include "jinja/ast.h"
#include "jinja/builtins.h"
#include "jinja/caps.h"
#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "jinja/string.h"
#include "jinja/value.h"
