// Placeholder until the login screen is built; it will also receive the
// session bootstrap from the root view.
export function LoginScreen() {
  return <div className="auth_container" />;
}
