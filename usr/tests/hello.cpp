// The smallest program: one line on standard output, exit status 0.
#include <tovra_user.h>

int main(int argc, char **argv, char **envp)
{
    u_puts("hello from user space\n");
    return 0;
}
