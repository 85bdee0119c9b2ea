/*
 * Builds the shared stretch and squash tables entirely at compile time.
 */
#include "modelling/stretch_squash.h"

namespace px {

constinit const LogisticTables logistic_tables = build_logistic_tables();

}  // namespace px
