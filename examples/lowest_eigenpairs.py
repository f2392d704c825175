"""The lowest eigenpairs of a batch of Hamiltonians, by the batched LOBPCG solver and by a full
eigendecomposition, through eigenDecomp."""
import torch

from tarvel.functions.general import build_hamiltonian
from tarvel.linalg.spectrum import eigenDecomp

torch.manual_seed(0)
K, N, T, k = 3, 40, 8, 2
B = torch.randn(K, N, N, dtype=torch.float64)
A = 0.5 * (B + B.mH)  # Hermitian operators
x = torch.randn(T, K)

H = build_hamiltonian(A, x)                     # (T, N, N), float64
values, vectors = eigenDecomp(H, lobpcg_k=k)    # the k lowest of each: (T, k), (T, N, k)
all_values, _ = eigenDecomp(H)                  # torch.linalg.eigh: all N of each
print("LOBPCG eigenvectors:", tuple(vectors.shape))
for t in range(T):
    print(f"row {t}: LOBPCG {values[t].tolist()}  eigh {all_values[t, :k].tolist()}")
print("agree:", torch.allclose(values, all_values[:, :k], rtol=1e-6, atol=1e-6))
