#include "telv.h"
int main(void){return TelvInit(0x2c)==0?0:1;}
