// ciphers/des_sboxes.h: the DES S-boxes as circuits for the bitsliced DES, written by
// scripts/des_circuits.py (do not edit). V::tern<imm>(a, b, c) is the three-input operation
// whose result bit is bit (a << 2 | b << 1 | c) of imm; a0 is the S-box's first input bit.
// Each output is XORed into its half bit: o0 is the S-box's most significant output.
#pragma once

namespace des {

// 52 operations
template <class V>
inline void sbox0(V a0, V a1, V a2, V a3, V a4, V a5, V& o0, V& o1, V& o2, V& o3) noexcept {
    const V t0 = V::template tern<0xA9>(a1, a2, a4);
    const V t1 = V::template tern<0xB4>(a1, a2, a4);
    const V t2 = V::template tern<0x2D>(a1, a2, a4);
    const V t3 = V::template tern<0x1B>(a1, a2, a4);
    const V t4 = V::template tern<0x56>(a1, a2, a4);
    const V t5 = V::template tern<0x6B>(a1, a2, a4);
    const V t6 = V::template tern<0xA1>(a1, a2, a4);
    const V t7 = V::template tern<0xCA>(a0, t1, t0);
    const V t8 = V::template tern<0xCA>(a0, t3, t2);
    const V t9 = V::template tern<0xCA>(a0, t5, t4);
    const V t10 = V::template tern<0xCA>(a0, t6, t1);
    const V t11 = V::template tern<0xCA>(a3, t8, t7);
    const V t12 = V::template tern<0xCA>(a3, t10, t9);
    const V t13 = V::template tern<0xCA>(a5, t12, t11);
    const V t14 = V::template tern<0x4B>(a1, a2, a4);
    const V t15 = V::template tern<0x3D>(a1, a2, a4);
    const V t16 = V::template tern<0xB1>(a1, a2, a4);
    const V t17 = V::template tern<0x61>(a1, a2, a4);
    const V t18 = V::template tern<0xA6>(a1, a2, a4);
    const V t19 = V::template tern<0x17>(a1, a2, a4);
    const V t20 = V::template tern<0xE8>(a1, a2, a4);
    const V t21 = V::template tern<0xCA>(a0, t15, t14);
    const V t22 = V::template tern<0xCA>(a0, t17, t16);
    const V t23 = V::template tern<0xCA>(a0, t19, t18);
    const V t24 = V::template tern<0xCA>(a0, t20, t19);
    const V t25 = V::template tern<0xCA>(a3, t22, t21);
    const V t26 = V::template tern<0xCA>(a3, t24, t23);
    const V t27 = V::template tern<0xCA>(a5, t26, t25);
    const V t28 = V::template tern<0xD8>(a1, a2, a4);
    const V t29 = V::template tern<0x94>(a1, a2, a4);
    const V t30 = V::template tern<0x3E>(a1, a2, a4);
    const V t31 = V::template tern<0x7A>(a1, a2, a4);
    const V t32 = V::template tern<0xCA>(a0, t28, t15);
    const V t33 = V::template tern<0xCA>(a0, t2, t29);
    const V t34 = V::template tern<0xCA>(a0, t17, t30);
    const V t35 = V::template tern<0xCA>(a0, t31, t17);
    const V t36 = V::template tern<0xCA>(a3, t33, t32);
    const V t37 = V::template tern<0xCA>(a3, t35, t34);
    const V t38 = V::template tern<0xCA>(a5, t37, t36);
    const V t39 = V::template tern<0x87>(a1, a2, a4);
    const V t40 = V::template tern<0x78>(a1, a2, a4);
    const V t41 = V::template tern<0xC2>(a1, a2, a4);
    const V t42 = V::template tern<0x39>(a1, a2, a4);
    const V t43 = V::template tern<0x6D>(a1, a2, a4);
    const V t44 = V::template tern<0x9C>(a1, a2, a4);
    const V t45 = V::template tern<0xCA>(a0, t4, t28);
    const V t46 = V::template tern<0xCA>(a0, t40, t39);
    const V t47 = V::template tern<0xCA>(a0, t42, t41);
    const V t48 = V::template tern<0xCA>(a0, t44, t43);
    const V t49 = V::template tern<0xCA>(a3, t46, t45);
    const V t50 = V::template tern<0xCA>(a3, t48, t47);
    const V t51 = V::template tern<0xCA>(a5, t50, t49);
    o0 = o0 ^ t13;
    o1 = o1 ^ t27;
    o2 = o2 ^ t38;
    o3 = o3 ^ t51;
}

// 52 operations
template <class V>
inline void sbox1(V a0, V a1, V a2, V a3, V a4, V a5, V& o0, V& o1, V& o2, V& o3) noexcept {
    const V t0 = V::template tern<0xC3>(a0, a2, a3);
    const V t1 = V::template tern<0x65>(a0, a2, a3);
    const V t2 = V::template tern<0x36>(a0, a2, a3);
    const V t3 = V::template tern<0x9A>(a0, a2, a3);
    const V t4 = V::template tern<0x3C>(a0, a2, a3);
    const V t5 = V::template tern<0x99>(a0, a2, a3);
    const V t6 = V::template tern<0x59>(a0, a2, a3);
    const V t7 = V::template tern<0xA6>(a0, a2, a3);
    const V t8 = V::template tern<0xCA>(a1, t1, t0);
    const V t9 = V::template tern<0xCA>(a1, t3, t2);
    const V t10 = V::template tern<0xCA>(a1, t5, t4);
    const V t11 = V::template tern<0xCA>(a1, t7, t6);
    const V t12 = V::template tern<0xCA>(a4, t9, t8);
    const V t13 = V::template tern<0xCA>(a4, t11, t10);
    const V t14 = V::template tern<0xCA>(a5, t13, t12);
    const V t15 = V::template tern<0xA5>(a0, a2, a3);
    const V t16 = V::template tern<0x5A>(a0, a2, a3);
    const V t17 = V::template tern<0xA3>(a0, a2, a3);
    const V t18 = V::template tern<0x96>(a0, a2, a3);
    const V t19 = V::template tern<0x4B>(a0, a2, a3);
    const V t20 = V::template tern<0x78>(a0, a2, a3);
    const V t21 = V::template tern<0xCA>(a1, t4, t15);
    const V t22 = V::template tern<0xCA>(a1, t17, t16);
    const V t23 = V::template tern<0xCA>(a1, t15, t18);
    const V t24 = V::template tern<0xCA>(a1, t20, t19);
    const V t25 = V::template tern<0xCA>(a4, t22, t21);
    const V t26 = V::template tern<0xCA>(a4, t24, t23);
    const V t27 = V::template tern<0xCA>(a5, t26, t25);
    const V t28 = V::template tern<0x6D>(a0, a2, a3);
    const V t29 = V::template tern<0x82>(a0, a2, a3);
    const V t30 = V::template tern<0xE9>(a0, a2, a3);
    const V t31 = V::template tern<0xBC>(a0, a2, a3);
    const V t32 = V::template tern<0xCE>(a0, a2, a3);
    const V t33 = V::template tern<0x12>(a0, a2, a3);
    const V t34 = V::template tern<0xCA>(a1, t29, t28);
    const V t35 = V::template tern<0xCA>(a1, t30, t2);
    const V t36 = V::template tern<0xCA>(a1, t31, t1);
    const V t37 = V::template tern<0xCA>(a1, t33, t32);
    const V t38 = V::template tern<0xCA>(a4, t35, t34);
    const V t39 = V::template tern<0xCA>(a4, t37, t36);
    const V t40 = V::template tern<0xCA>(a5, t39, t38);
    const V t41 = V::template tern<0xA9>(a0, a2, a3);
    const V t42 = V::template tern<0x55>(a0, a2, a3);
    const V t43 = V::template tern<0x3A>(a0, a2, a3);
    const V t44 = V::template tern<0x63>(a0, a2, a3);
    const V t45 = V::template tern<0xCA>(a1, t6, t41);
    const V t46 = V::template tern<0xCA>(a1, t0, t15);
    const V t47 = V::template tern<0xCA>(a1, t43, t42);
    const V t48 = V::template tern<0xCA>(a1, a2, t44);
    const V t49 = V::template tern<0xCA>(a4, t46, t45);
    const V t50 = V::template tern<0xCA>(a4, t48, t47);
    const V t51 = V::template tern<0xCA>(a5, t50, t49);
    o0 = o0 ^ t14;
    o1 = o1 ^ t27;
    o2 = o2 ^ t40;
    o3 = o3 ^ t51;
}

// 51 operations
template <class V>
inline void sbox2(V a0, V a1, V a2, V a3, V a4, V a5, V& o0, V& o1, V& o2, V& o3) noexcept {
    const V t0 = V::template tern<0xC3>(a1, a2, a5);
    const V t1 = V::template tern<0x95>(a1, a2, a5);
    const V t2 = V::template tern<0x6A>(a1, a2, a5);
    const V t3 = V::template tern<0xB0>(a1, a2, a5);
    const V t4 = V::template tern<0x6B>(a1, a2, a5);
    const V t5 = V::template tern<0x6E>(a1, a2, a5);
    const V t6 = V::template tern<0x91>(a1, a2, a5);
    const V t7 = V::template tern<0xCA>(a3, t1, t0);
    const V t8 = V::template tern<0xCA>(a3, t2, t1);
    const V t9 = V::template tern<0xCA>(a3, t4, t3);
    const V t10 = V::template tern<0xCA>(a3, t6, t5);
    const V t11 = V::template tern<0xCA>(a0, t8, t7);
    const V t12 = V::template tern<0xCA>(a0, t10, t9);
    const V t13 = V::template tern<0xCA>(a4, t12, t11);
    const V t14 = V::template tern<0x86>(a1, a2, a5);
    const V t15 = V::template tern<0xBC>(a1, a2, a5);
    const V t16 = V::template tern<0x69>(a1, a2, a5);
    const V t17 = V::template tern<0x63>(a1, a2, a5);
    const V t18 = V::template tern<0x5A>(a1, a2, a5);
    const V t19 = V::template tern<0x35>(a1, a2, a5);
    const V t20 = V::template tern<0xA5>(a1, a2, a5);
    const V t21 = V::template tern<0xD8>(a1, a2, a5);
    const V t22 = V::template tern<0xCA>(a3, t15, t14);
    const V t23 = V::template tern<0xCA>(a3, t17, t16);
    const V t24 = V::template tern<0xCA>(a3, t19, t18);
    const V t25 = V::template tern<0xCA>(a3, t21, t20);
    const V t26 = V::template tern<0xCA>(a0, t23, t22);
    const V t27 = V::template tern<0xCA>(a0, t25, t24);
    const V t28 = V::template tern<0xCA>(a4, t27, t26);
    const V t29 = V::template tern<0x6D>(a1, a2, a5);
    const V t30 = V::template tern<0x98>(a1, a2, a5);
    const V t31 = V::template tern<0xF4>(a1, a2, a5);
    const V t32 = V::template tern<0x39>(a1, a2, a5);
    const V t33 = V::template tern<0x67>(a1, a2, a5);
    const V t34 = V::template tern<0x68>(a1, a2, a5);
    const V t35 = V::template tern<0xCA>(a3, a2, t29);
    const V t36 = V::template tern<0xCA>(a3, t31, t30);
    const V t37 = V::template tern<0xCA>(a3, t32, t14);
    const V t38 = V::template tern<0xCA>(a3, t34, t33);
    const V t39 = V::template tern<0xCA>(a0, t36, t35);
    const V t40 = V::template tern<0xCA>(a0, t38, t37);
    const V t41 = V::template tern<0xCA>(a4, t40, t39);
    const V t42 = V::template tern<0xD3>(a1, a2, a5);
    const V t43 = V::template tern<0x06>(a1, a2, a5);
    const V t44 = V::template tern<0x96>(a1, a2, a5);
    const V t45 = V::template tern<0xCA>(a3, t20, t18);
    const V t46 = V::template tern<0xCA>(a3, t43, t42);
    const V t47 = V::template tern<0xCA>(a3, t16, t15);
    const V t48 = V::template tern<0xCA>(a0, t46, t45);
    const V t49 = V::template tern<0xCA>(a0, t47, t44);
    const V t50 = V::template tern<0xCA>(a4, t49, t48);
    o0 = o0 ^ t13;
    o1 = o1 ^ t28;
    o2 = o2 ^ t41;
    o3 = o3 ^ t50;
}

// 41 operations
template <class V>
inline void sbox3(V a0, V a1, V a2, V a3, V a4, V a5, V& o0, V& o1, V& o2, V& o3) noexcept {
    const V t0 = V::template tern<0xC2>(a1, a2, a4);
    const V t1 = V::template tern<0x1D>(a1, a2, a4);
    const V t2 = V::template tern<0x9D>(a1, a2, a4);
    const V t3 = V::template tern<0x69>(a1, a2, a4);
    const V t4 = V::template tern<0x8B>(a1, a2, a4);
    const V t5 = V::template tern<0x56>(a1, a2, a4);
    const V t6 = V::template tern<0xE1>(a1, a2, a4);
    const V t7 = V::template tern<0xAC>(a1, a2, a4);
    const V t8 = V::template tern<0xCA>(a0, t1, t0);
    const V t9 = V::template tern<0xCA>(a0, t3, t2);
    const V t10 = V::template tern<0xCA>(a0, t5, t4);
    const V t11 = V::template tern<0xCA>(a0, t7, t6);
    const V t12 = V::template tern<0xCA>(a3, t9, t8);
    const V t13 = V::template tern<0xCA>(a3, t11, t10);
    const V t14 = V::template tern<0xCA>(a5, t13, t12);
    const V t15 = V::template tern<0x3D>(a1, a2, a4);
    const V t16 = V::template tern<0xE2>(a1, a2, a4);
    const V t17 = V::template tern<0x62>(a1, a2, a4);
    const V t18 = V::template tern<0x96>(a1, a2, a4);
    const V t19 = V::template tern<0xCA>(a0, t16, t15);
    const V t20 = V::template tern<0xCA>(a0, t18, t17);
    const V t21 = V::template tern<0xCA>(a3, t20, t19);
    const V t22 = V::template tern<0xCA>(a5, t21, t13);
    const V t23 = V::template tern<0x9B>(a1, a2, a4);
    const V t24 = V::template tern<0x34>(a1, a2, a4);
    const V t25 = V::template tern<0x87>(a1, a2, a4);
    const V t26 = V::template tern<0x59>(a1, a2, a4);
    const V t27 = V::template tern<0xCA>(a0, t23, t3);
    const V t28 = V::template tern<0xCA>(a0, t24, t4);
    const V t29 = V::template tern<0xCA>(a0, t25, t7);
    const V t30 = V::template tern<0xCA>(a0, t16, t26);
    const V t31 = V::template tern<0xCA>(a3, t28, t27);
    const V t32 = V::template tern<0xCA>(a3, t30, t29);
    const V t33 = V::template tern<0xCA>(a5, t32, t31);
    const V t34 = V::template tern<0x53>(a1, a2, a4);
    const V t35 = V::template tern<0x78>(a1, a2, a4);
    const V t36 = V::template tern<0xA6>(a1, a2, a4);
    const V t37 = V::template tern<0xCA>(a0, t35, t34);
    const V t38 = V::template tern<0xCA>(a0, t1, t36);
    const V t39 = V::template tern<0xCA>(a3, t38, t37);
    const V t40 = V::template tern<0xCA>(a5, t31, t39);
    o0 = o0 ^ t14;
    o1 = o1 ^ t22;
    o2 = o2 ^ t33;
    o3 = o3 ^ t40;
}

// 56 operations
template <class V>
inline void sbox4(V a0, V a1, V a2, V a3, V a4, V a5, V& o0, V& o1, V& o2, V& o3) noexcept {
    const V t0 = V::template tern<0x92>(a1, a3, a4);
    const V t1 = V::template tern<0x78>(a1, a3, a4);
    const V t2 = V::template tern<0xD6>(a1, a3, a4);
    const V t3 = V::template tern<0x8B>(a1, a3, a4);
    const V t4 = V::template tern<0xCB>(a1, a3, a4);
    const V t5 = V::template tern<0xA7>(a1, a3, a4);
    const V t6 = V::template tern<0x64>(a1, a3, a4);
    const V t7 = V::template tern<0x1A>(a1, a3, a4);
    const V t8 = V::template tern<0xCA>(a0, t1, t0);
    const V t9 = V::template tern<0xCA>(a0, t3, t2);
    const V t10 = V::template tern<0xCA>(a0, t5, t4);
    const V t11 = V::template tern<0xCA>(a0, t7, t6);
    const V t12 = V::template tern<0xCA>(a2, t9, t8);
    const V t13 = V::template tern<0xCA>(a2, t11, t10);
    const V t14 = V::template tern<0xCA>(a5, t13, t12);
    const V t15 = V::template tern<0xA6>(a1, a3, a4);
    const V t16 = V::template tern<0xD1>(a1, a3, a4);
    const V t17 = V::template tern<0x59>(a1, a3, a4);
    const V t18 = V::template tern<0x96>(a1, a3, a4);
    const V t19 = V::template tern<0x3C>(a1, a3, a4);
    const V t20 = V::template tern<0x87>(a1, a3, a4);
    const V t21 = V::template tern<0x6A>(a1, a3, a4);
    const V t22 = V::template tern<0xCA>(a0, t16, t15);
    const V t23 = V::template tern<0xCA>(a0, t18, t17);
    const V t24 = V::template tern<0xCA>(a0, t19, t17);
    const V t25 = V::template tern<0xCA>(a0, t21, t20);
    const V t26 = V::template tern<0xCA>(a2, t23, t22);
    const V t27 = V::template tern<0xCA>(a2, t25, t24);
    const V t28 = V::template tern<0xCA>(a5, t27, t26);
    const V t29 = V::template tern<0xC1>(a1, a3, a4);
    const V t30 = V::template tern<0x4F>(a1, a3, a4);
    const V t31 = V::template tern<0xB5>(a1, a3, a4);
    const V t32 = V::template tern<0xC7>(a1, a3, a4);
    const V t33 = V::template tern<0x39>(a1, a3, a4);
    const V t34 = V::template tern<0xCA>(a0, t7, t29);
    const V t35 = V::template tern<0xCA>(a0, t31, t30);
    const V t36 = V::template tern<0xCA>(a0, t33, t32);
    const V t37 = V::template tern<0xCA>(a0, t18, t0);
    const V t38 = V::template tern<0xCA>(a2, t35, t34);
    const V t39 = V::template tern<0xCA>(a2, t37, t36);
    const V t40 = V::template tern<0xCA>(a5, t39, t38);
    const V t41 = V::template tern<0xE8>(a1, a3, a4);
    const V t42 = V::template tern<0xBC>(a1, a3, a4);
    const V t43 = V::template tern<0x95>(a1, a3, a4);
    const V t44 = V::template tern<0x26>(a1, a3, a4);
    const V t45 = V::template tern<0x52>(a1, a3, a4);
    const V t46 = V::template tern<0xA9>(a1, a3, a4);
    const V t47 = V::template tern<0x3E>(a1, a3, a4);
    const V t48 = V::template tern<0xC9>(a1, a3, a4);
    const V t49 = V::template tern<0xCA>(a0, t42, t41);
    const V t50 = V::template tern<0xCA>(a0, t44, t43);
    const V t51 = V::template tern<0xCA>(a0, t46, t45);
    const V t52 = V::template tern<0xCA>(a0, t48, t47);
    const V t53 = V::template tern<0xCA>(a2, t50, t49);
    const V t54 = V::template tern<0xCA>(a2, t52, t51);
    const V t55 = V::template tern<0xCA>(a5, t54, t53);
    o0 = o0 ^ t14;
    o1 = o1 ^ t28;
    o2 = o2 ^ t40;
    o3 = o3 ^ t55;
}

// 50 operations
template <class V>
inline void sbox5(V a0, V a1, V a2, V a3, V a4, V a5, V& o0, V& o1, V& o2, V& o3) noexcept {
    const V t0 = V::template tern<0x65>(a1, a2, a4);
    const V t1 = V::template tern<0x8B>(a1, a2, a4);
    const V t2 = V::template tern<0x34>(a1, a2, a4);
    const V t3 = V::template tern<0xB4>(a1, a2, a4);
    const V t4 = V::template tern<0xCE>(a1, a2, a4);
    const V t5 = V::template tern<0xCA>(a5, t1, t0);
    const V t6 = V::template tern<0xCA>(a5, t2, t1);
    const V t7 = V::template tern<0xCA>(a5, t3, t1);
    const V t8 = V::template tern<0xCA>(a5, t4, t0);
    const V t9 = V::template tern<0xCA>(a0, t6, t5);
    const V t10 = V::template tern<0xCA>(a0, t8, t7);
    const V t11 = V::template tern<0xCA>(a3, t10, t9);
    const V t12 = V::template tern<0xE1>(a1, a2, a4);
    const V t13 = V::template tern<0x1E>(a1, a2, a4);
    const V t14 = V::template tern<0x92>(a1, a2, a4);
    const V t15 = V::template tern<0x69>(a1, a2, a4);
    const V t16 = V::template tern<0x66>(a1, a2, a4);
    const V t17 = V::template tern<0x39>(a1, a2, a4);
    const V t18 = V::template tern<0x97>(a1, a2, a4);
    const V t19 = V::template tern<0xA6>(a1, a2, a4);
    const V t20 = V::template tern<0xCA>(a5, t13, t12);
    const V t21 = V::template tern<0xCA>(a5, t15, t14);
    const V t22 = V::template tern<0xCA>(a5, t17, t16);
    const V t23 = V::template tern<0xCA>(a5, t19, t18);
    const V t24 = V::template tern<0xCA>(a0, t21, t20);
    const V t25 = V::template tern<0xCA>(a0, t23, t22);
    const V t26 = V::template tern<0xCA>(a3, t25, t24);
    const V t27 = V::template tern<0xC8>(a1, a2, a4);
    const V t28 = V::template tern<0x16>(a1, a2, a4);
    const V t29 = V::template tern<0x72>(a1, a2, a4);
    const V t30 = V::template tern<0x62>(a1, a2, a4);
    const V t31 = V::template tern<0xE9>(a1, a2, a4);
    const V t32 = V::template tern<0x2D>(a1, a2, a4);
    const V t33 = V::template tern<0xCA>(a5, t18, t27);
    const V t34 = V::template tern<0xCA>(a5, t29, t28);
    const V t35 = V::template tern<0xCA>(a5, t30, t18);
    const V t36 = V::template tern<0xCA>(a5, t32, t31);
    const V t37 = V::template tern<0xCA>(a0, t34, t33);
    const V t38 = V::template tern<0xCA>(a0, t36, t35);
    const V t39 = V::template tern<0xCA>(a3, t38, t37);
    const V t40 = V::template tern<0xD1>(a1, a2, a4);
    const V t41 = V::template tern<0xD2>(a1, a2, a4);
    const V t42 = V::template tern<0x5C>(a1, a2, a4);
    const V t43 = V::template tern<0x4B>(a1, a2, a4);
    const V t44 = V::template tern<0xCA>(a5, t13, t40);
    const V t45 = V::template tern<0xCA>(a5, t42, t41);
    const V t46 = V::template tern<0xCA>(a5, t3, t43);
    const V t47 = V::template tern<0xCA>(a0, t44, t19);
    const V t48 = V::template tern<0xCA>(a0, t46, t45);
    const V t49 = V::template tern<0xCA>(a3, t48, t47);
    o0 = o0 ^ t11;
    o1 = o1 ^ t26;
    o2 = o2 ^ t39;
    o3 = o3 ^ t49;
}

// 51 operations
template <class V>
inline void sbox6(V a0, V a1, V a2, V a3, V a4, V a5, V& o0, V& o1, V& o2, V& o3) noexcept {
    const V t0 = V::template tern<0xDA>(a2, a3, a4);
    const V t1 = V::template tern<0x9C>(a2, a3, a4);
    const V t2 = V::template tern<0x26>(a2, a3, a4);
    const V t3 = V::template tern<0x4B>(a2, a3, a4);
    const V t4 = V::template tern<0xA5>(a2, a3, a4);
    const V t5 = V::template tern<0x4E>(a2, a3, a4);
    const V t6 = V::template tern<0x69>(a2, a3, a4);
    const V t7 = V::template tern<0x99>(a2, a3, a4);
    const V t8 = V::template tern<0xCA>(a0, t1, t0);
    const V t9 = V::template tern<0xCA>(a0, t3, t2);
    const V t10 = V::template tern<0xCA>(a0, t5, t4);
    const V t11 = V::template tern<0xCA>(a0, t7, t6);
    const V t12 = V::template tern<0xCA>(a1, t9, t8);
    const V t13 = V::template tern<0xCA>(a1, t11, t10);
    const V t14 = V::template tern<0xCA>(a5, t13, t12);
    const V t15 = V::template tern<0x5A>(a2, a3, a4);
    const V t16 = V::template tern<0x19>(a2, a3, a4);
    const V t17 = V::template tern<0xAD>(a2, a3, a4);
    const V t18 = V::template tern<0x9A>(a2, a3, a4);
    const V t19 = V::template tern<0xCA>(a0, t0, t7);
    const V t20 = V::template tern<0xCA>(a0, t2, t15);
    const V t21 = V::template tern<0xCA>(a0, t4, t16);
    const V t22 = V::template tern<0xCA>(a0, t18, t17);
    const V t23 = V::template tern<0xCA>(a1, t20, t19);
    const V t24 = V::template tern<0xCA>(a1, t22, t21);
    const V t25 = V::template tern<0xCA>(a5, t24, t23);
    const V t26 = V::template tern<0x1E>(a2, a3, a4);
    const V t27 = V::template tern<0xE4>(a2, a3, a4);
    const V t28 = V::template tern<0x87>(a2, a3, a4);
    const V t29 = V::template tern<0x8C>(a2, a3, a4);
    const V t30 = V::template tern<0xC3>(a2, a3, a4);
    const V t31 = V::template tern<0xB3>(a2, a3, a4);
    const V t32 = V::template tern<0x78>(a2, a3, a4);
    const V t33 = V::template tern<0xCA>(a0, t27, t26);
    const V t34 = V::template tern<0xCA>(a0, t28, t6);
    const V t35 = V::template tern<0xCA>(a0, t30, t29);
    const V t36 = V::template tern<0xCA>(a0, t32, t31);
    const V t37 = V::template tern<0xCA>(a1, t34, t33);
    const V t38 = V::template tern<0xCA>(a1, t36, t35);
    const V t39 = V::template tern<0xCA>(a5, t38, t37);
    const V t40 = V::template tern<0x92>(a2, a3, a4);
    const V t41 = V::template tern<0x6D>(a2, a3, a4);
    const V t42 = V::template tern<0x9D>(a2, a3, a4);
    const V t43 = V::template tern<0x62>(a2, a3, a4);
    const V t44 = V::template tern<0x96>(a2, a3, a4);
    const V t45 = V::template tern<0xCA>(a0, t41, t40);
    const V t46 = V::template tern<0xCA>(a0, t43, t42);
    const V t47 = V::template tern<0xCA>(a0, t44, t41);
    const V t48 = V::template tern<0xCA>(a1, t46, t45);
    const V t49 = V::template tern<0xCA>(a1, t9, t47);
    const V t50 = V::template tern<0xCA>(a5, t49, t48);
    o0 = o0 ^ t14;
    o1 = o1 ^ t25;
    o2 = o2 ^ t39;
    o3 = o3 ^ t50;
}

// 50 operations
template <class V>
inline void sbox7(V a0, V a1, V a2, V a3, V a4, V a5, V& o0, V& o1, V& o2, V& o3) noexcept {
    const V t0 = V::template tern<0x9B>(a1, a2, a3);
    const V t1 = V::template tern<0x6C>(a1, a2, a3);
    const V t2 = V::template tern<0x34>(a1, a2, a3);
    const V t3 = V::template tern<0xA5>(a1, a2, a3);
    const V t4 = V::template tern<0x96>(a1, a2, a3);
    const V t5 = V::template tern<0x3A>(a1, a2, a3);
    const V t6 = V::template tern<0x63>(a1, a2, a3);
    const V t7 = V::template tern<0x9C>(a1, a2, a3);
    const V t8 = V::template tern<0xCA>(a0, t1, t0);
    const V t9 = V::template tern<0xCA>(a0, t3, t2);
    const V t10 = V::template tern<0xCA>(a0, t5, t4);
    const V t11 = V::template tern<0xCA>(a0, t7, t6);
    const V t12 = V::template tern<0xCA>(a4, t9, t8);
    const V t13 = V::template tern<0xCA>(a4, t11, t10);
    const V t14 = V::template tern<0xCA>(a5, t13, t12);
    const V t15 = V::template tern<0xC5>(a1, a2, a3);
    const V t16 = V::template tern<0xCB>(a1, a2, a3);
    const V t17 = V::template tern<0xA6>(a1, a2, a3);
    const V t18 = V::template tern<0x59>(a1, a2, a3);
    const V t19 = V::template tern<0x5A>(a1, a2, a3);
    const V t20 = V::template tern<0xCA>(a0, t16, t15);
    const V t21 = V::template tern<0xCA>(a0, t2, t17);
    const V t22 = V::template tern<0xCA>(a0, t4, t5);
    const V t23 = V::template tern<0xCA>(a0, t19, t18);
    const V t24 = V::template tern<0xCA>(a4, t21, t20);
    const V t25 = V::template tern<0xCA>(a4, t23, t22);
    const V t26 = V::template tern<0xCA>(a5, t25, t24);
    const V t27 = V::template tern<0x3C>(a1, a2, a3);
    const V t28 = V::template tern<0x69>(a1, a2, a3);
    const V t29 = V::template tern<0x2C>(a1, a2, a3);
    const V t30 = V::template tern<0xD3>(a1, a2, a3);
    const V t31 = V::template tern<0xE5>(a1, a2, a3);
    const V t32 = V::template tern<0x86>(a1, a2, a3);
    const V t33 = V::template tern<0xCA>(a0, t28, t27);
    const V t34 = V::template tern<0xCA>(a0, t18, t3);
    const V t35 = V::template tern<0xCA>(a0, t30, t29);
    const V t36 = V::template tern<0xCA>(a0, t32, t31);
    const V t37 = V::template tern<0xCA>(a4, t34, t33);
    const V t38 = V::template tern<0xCA>(a4, t36, t35);
    const V t39 = V::template tern<0xCA>(a5, t38, t37);
    const V t40 = V::template tern<0x8B>(a1, a2, a3);
    const V t41 = V::template tern<0x70>(a1, a2, a3);
    const V t42 = V::template tern<0x35>(a1, a2, a3);
    const V t43 = V::template tern<0xCA>(a0, t15, t28);
    const V t44 = V::template tern<0xCA>(a0, t6, t7);
    const V t45 = V::template tern<0xCA>(a0, t41, t40);
    const V t46 = V::template tern<0xCA>(a0, t16, t42);
    const V t47 = V::template tern<0xCA>(a4, t44, t43);
    const V t48 = V::template tern<0xCA>(a4, t46, t45);
    const V t49 = V::template tern<0xCA>(a5, t48, t47);
    o0 = o0 ^ t14;
    o1 = o1 ^ t26;
    o2 = o2 ^ t39;
    o3 = o3 ^ t49;
}

} // namespace des
