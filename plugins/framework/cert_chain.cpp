// The chain documents, the stores they fill and the retired CA certificates.
