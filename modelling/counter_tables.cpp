/*
 * Builds the one counter-tables instance from the logistic tables at compile time.
 */
#include "modelling/counter_tables.h"

namespace px {

constinit const CounterTables counter_tables = build_counter_tables(build_logistic_tables());

}  // namespace px
