// Umbrella header of the SQL parser library.
#pragma once

#include "sqlparse/ast.h"
#include "sqlparse/dialect.h"
#include "sqlparse/parser.h"
#include "sqlparse/result.h"
#include "sqlparse/token.h"
#include "sqlparse/visitor.h"
