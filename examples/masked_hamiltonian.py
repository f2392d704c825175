"""Builds a masked Hamiltonian batch and prints the lowest eigenvalues of each matrix."""
import torch

from tarvel.functions.general import build_masked_hamiltonian

torch.manual_seed(0)
K, N, T = 4, 6, 5
B = torch.randn(K, N, N, dtype=torch.complex64)
A = 0.5 * (B + B.mH)  # Hermitian operators
x = torch.randn(T, K)
x[1, 2] = float("nan")  # a missing feature
x[3, 0] = float("nan")

H = build_masked_hamiltonian(A, x)
eigenvalues = torch.linalg.eigvalsh(H)
print("Hamiltonians:", tuple(H.shape), H.dtype)
for t in range(T):
    print(f"row {t}: lowest eigenvalues {eigenvalues[t, :3].tolist()}")
