/* Compiled, never run: the Debian architecture name of the code the C
   compiler makes is read back out of the object file. */
#if defined(__aarch64__)
#define ARCH "arm64"
#elif defined(__arm__) && defined(__ARM_EABI__) && defined(__ARM_PCS_VFP)
#define ARCH "armhf"
#elif defined(__arm__) && defined(__ARM_EABI__)
#define ARCH "armel"
#elif defined(__x86_64__) && !defined(__ILP32__)
#define ARCH "amd64"
#elif defined(__i386__)
#define ARCH "i386"
#else
#define ARCH ""
#endif

const char debian_architecture[] = "INFO:debian-architecture[" ARCH "]";
