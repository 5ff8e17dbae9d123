#include "le/le.h"
#include "le/le_a2x.h"
#include "le/le_fca.h"
#include "le/le_motion.h"
#include "le/le_tessera.h"
int main(void) {
  return le_host_kp_rows() == 21 && le_version() != 0 && le_tessera_slot_count() == 4 ? 0 : 1;
}
