# Filled in below by the user-space test programs.
