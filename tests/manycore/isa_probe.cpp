// One instruction of each class the many-core set must do without, in order,
// then two it may use; never called, only disassembled by the check.
void isa_probe() {
  asm volatile("{evex} vaddps %xmm1,%xmm2,%xmm3");
  asm volatile("vandps %zmm1,%zmm2,%zmm3");
  asm volatile("vpaddw %zmm1,%zmm2,%zmm3");
  asm volatile("vrcp28ps %zmm1,%zmm2");
  asm volatile("vgatherpf1dps 0x8(%rax,%zmm1,4){%k1}");
  asm volatile("v4fnmaddps (%rax),%zmm4,%zmm1");
  asm volatile("{evex} vmovss %xmm1,%xmm2,%xmm3");
  asm volatile("vfnmadd231ps (%rax){1to16},%zmm1,%zmm2");
}
