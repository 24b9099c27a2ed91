#pragma once

// Expanders for lists written once as X(name, text), X(name, code, text) or
// X(name, status, text): each list becomes its enum, its text switch and its row table
// through these, so no list is spelt out twice.

// An enumerator in list order.
#define ORVALIN_LIST_NAME(name, ...) name,
// An enumerator that keeps the number its row gives it.
#define ORVALIN_LIST_CODED_NAME(name, code, text) name = code,
// A case returning the row's text; the switch stands after `using enum` of its type.
#define ORVALIN_LIST_TEXT_CASE(name, text) \
  case name:                               \
    return text;
#define ORVALIN_LIST_CODED_TEXT_CASE(name, code, text) \
  case name:                                           \
    return text;
// A row {number, text} of a table indexed by the enum.
#define ORVALIN_LIST_ROW(name, number, text) {number, text},
